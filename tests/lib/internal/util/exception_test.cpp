/*
 * Checks that krel's exceptions carry the right text and place in the type hierarchy. The
 * error_exception family keeps a message, file, line and function and builds what() from them; one
 * test goes through KREL_THROW to see what the macro fills in. Cancellation, shift and abort
 * exceptions have plain texts, and aggregate_exception keeps a list of exception pointers. The
 * demangler is tested here too, because its raw names have the same form as those get_type()
 * returns.
 */
#include <krel/exception.hh>
#include <krel/internal/util/demangler.hh>
#include <krel/internal/util/throw.hh>

#include <gtest/gtest.h>

#include <typeinfo>

namespace {

TEST(ErrorException, CarriesItsSiteAndFormatsIt) {
  const krel::internal::api_assert_exception error("Current task is nullptr", "src/lib/capi", 155, "krel_cancel");
  EXPECT_STREQ(error.what(), "src/lib/capi: 155 krel_cancel(): Current task is nullptr");
  EXPECT_STREQ(error.get_message(), "Current task is nullptr");
  EXPECT_STREQ(error.get_file(), "src/lib/capi");
  EXPECT_EQ(error.get_line(), 155u);
  EXPECT_STREQ(error.get_function(), "krel_cancel");
}

// Throws an Exception and catches it by its base, so that a type which no longer derives from
// error_exception ends at ADD_FAILURE, or escapes and fails the calling test.
template <typename Exception>
void expect_error_family_member() {
  try {
    throw Exception("m", "f", 1, "g");
  } catch (const krel::error_exception& caught) {
    // get_type() answers with the mangled name of the base even for a derived Exception, while
    // typeid of the reference below still gives the type thrown.
    EXPECT_STREQ(caught.get_type(), "N4krel15error_exceptionE") << typeid(Exception).name();
    EXPECT_NE(dynamic_cast<const krel::krel_exception*>(&caught), nullptr);
    EXPECT_TRUE(typeid(caught) == typeid(Exception));
    return;
  }
  ADD_FAILURE() << "not caught as error_exception";
}

TEST(ErrorException, EveryMemberOfTheFamilyNamesTheBaseType) {
  expect_error_family_member<krel::error_exception>();
  expect_error_family_member<krel::api_exception>();
  expect_error_family_member<krel::tls_exception>();
  expect_error_family_member<krel::internal::api_assert_exception>();
  expect_error_family_member<krel::internal::fatal_exception>();
}

TEST(ErrorException, ThrowSiteReportsTheSourcePathWithoutExtension) {
  try {
    KREL_THROW(krel::api_exception, "bad value %d", 3);
  } catch (const krel::api_exception& caught) {
    EXPECT_STREQ(caught.get_file(), "tests/lib/internal/util/exception_test");
    // TestBody is the member function that gtest's TEST macro wraps around this block.
    EXPECT_STREQ(caught.get_function(), "TestBody");
    EXPECT_STREQ(caught.get_message(), "bad value 3");
  }
}

TEST(OtherExceptions, HaveTheirFixedTexts) {
  EXPECT_STREQ(krel::canceled_exception().what(), "canceled exception");
  EXPECT_STREQ(krel::internal::shift_exception(true).what(), "shift/reset exception");
  EXPECT_TRUE(krel::internal::shift_exception(true).get_flag());
  EXPECT_STREQ(krel::abort_task_exception("aborted task").what(), "aborted task");
  const krel::canceled_exception canceled;
  // Widening to krel_exception first leaves the answer to the run-time type: a cancellation is a
  // krel_exception but no error_exception.
  EXPECT_EQ(dynamic_cast<const krel::error_exception*>(static_cast<const krel::krel_exception*>(&canceled)),
            nullptr);
}

TEST(AggregateException, OwnsItsCopyOfTheList) {
  auto list = std::make_unique<std::vector<std::exception_ptr>>();
  list->push_back(std::make_exception_ptr(std::runtime_error("one")));
  list->push_back(std::make_exception_ptr(krel::canceled_exception()));
  const krel::aggregate_exception all(*list, list->size());
  // The source list is gone before anything is read back, so an aggregate that only referred to it
  // would read freed memory below.
  list.reset();
  EXPECT_STREQ(all.what(), "aggregate exception");
  ASSERT_EQ(all.get_count(), 2u);
  ASSERT_EQ(all.get_exceptions().size(), 2u);
  EXPECT_THROW(std::rethrow_exception(all.get_exceptions()[1]), krel::canceled_exception);
  const krel::aggregate_exception copy = all;
  EXPECT_EQ(copy.get_count(), 2u);
}

TEST(Demangler, GivesTheRawNameWithoutALeadingStar) {
  // The name constructor of std::type_info is protected, so a derived type is needed to make one
  // with a chosen name.
  struct named_type : std::type_info {
    explicit named_type(const char* name) : std::type_info(name) {}
  };
  EXPECT_EQ(krel::internal::demangler::do_work(named_type("*Foo")), "Foo");
  EXPECT_EQ(krel::internal::demangler::do_work(named_type("N4krel15error_exceptionE")), "N4krel15error_exceptionE");
  EXPECT_EQ(krel::internal::demangler::do_work(typeid(krel::error_exception)), "N4krel15error_exceptionE");
}

}  // namespace
