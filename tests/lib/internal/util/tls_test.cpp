#include <krel/internal/util/tls.hh>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace krel_test {
krel::internal::tls::info* library_record();
}

namespace {

namespace tls = krel::internal::tls;

// The record key exists for the whole test program, as it does between start-up and shut-down.
class TlsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (tls::g_tls_info.load() == nullptr) ASSERT_EQ(tls::init_tls_info(), 0);
  }
};

TEST_F(TlsTest, FirstUseMakesAForeignRecordWithTheNextAllocatorId) {
  tls::info* mine = tls::get_info();
  EXPECT_EQ(tls::get_info(), mine);
  EXPECT_EQ(mine->kind, tls::thread_kind::foreign);
  EXPECT_EQ(mine->current_task, nullptr);
  EXPECT_TRUE(pthread_equal(mine->thread_id, pthread_self()));

  std::uint64_t first_id = 0, second_id = 0;
  std::thread([&] { first_id = tls::get_info()->allocator_id; }).join();
  std::thread([&] { second_id = tls::get_info()->allocator_id; }).join();
  EXPECT_EQ(second_id, first_id + 1);
  EXPECT_GT(first_id, mine->allocator_id);
}

TEST_F(TlsTest, SecondInitOnOneThreadIsRefusedAndKeepsTheRecord) {
  tls::info* record = tls::get_info();
  try {
    tls::init();
    FAIL() << "no exception";
  } catch (const krel::tls_exception& refused) {
    EXPECT_STREQ(refused.what(), "src/lib/internal/util/tls: 85 init(): TLS already inited for this thread.");
  }
  EXPECT_EQ(tls::get_info(), record);
}

TEST_F(TlsTest, ThereIsOnlyOneMainThread) {
  std::thread([] {
    tls::get_info()->set_main_thread();
    EXPECT_EQ(tls::get_info()->kind, tls::thread_kind::main);
  }).join();
  try {
    tls::get_info()->set_main_thread();
    FAIL() << "no exception";
  } catch (const krel::internal::fatal_exception& refused) {
    EXPECT_STREQ(refused.what(),
                 "src/lib/internal/util/tls: 53 set_main_thread(): There already is a main thread defined");
  }
  EXPECT_EQ(tls::get_info()->kind, tls::thread_kind::foreign);
  tls::get_info()->set_krel_thread();
  EXPECT_EQ(tls::get_info()->kind, tls::thread_kind::runtime);
}

// The library keeps its own copy of the slot: a thread that ends must not leave it naming the freed
// record. A key made after the record key has its destructor run after the record key's; a use of
// the record there finds a fresh one (a freed one would show the task set below, or garbage, and
// ASan would report it).
TEST_F(TlsTest, AUseAfterTheThreadsRecordWasFreedFindsAFreshRecord) {
  static std::atomic<const void*> seen_late{&seen_late};
  pthread_key_t later;
  ASSERT_EQ(pthread_key_create(&later, [](void*) { seen_late = krel_test::library_record()->current_task; }), 0);
  int marker = 0;
  auto* const running = reinterpret_cast<krel::internal::task*>(&marker);
  std::thread([&] {
    tls::get_info()->current_task = running;
    EXPECT_EQ(krel_test::library_record(), tls::get_info());
    pthread_setspecific(later, &marker);
  }).join();
  pthread_key_delete(later);
  EXPECT_EQ(seen_late.load(), nullptr);
}

// Counts how many objects a thread-specific key freed.
struct counted {
  static inline std::atomic<int> destroyed{0};
  ~counted() { ++destroyed; }
};

TEST(Tlsptr, EndingThreadFreesItsObject) {
  krel::internal::tlsptr<counted> key;
  ASSERT_EQ(key.create_result(), 0);
  counted::destroyed = 0;
  std::thread([&] {
    key = new counted();
    key = new counted();  // replaces and frees the first
    EXPECT_EQ(counted::destroyed, 1);
  }).join();
  EXPECT_EQ(counted::destroyed, 2);
  EXPECT_EQ(key.get(), nullptr);
}

// A borrowed object is the thread's while it runs and its owner's afterwards: the ending thread
// and a later store on the slot leave it alone, and the owner frees it once.
TEST(Tlsptr, BorrowedObjectIsFreedByItsOwnerOnly) {
  using key_type = krel::internal::tlsptr<counted>;
  key_type key;
  ASSERT_EQ(key.create_result(), 0);
  counted::destroyed = 0;
  {
    key_type::loan lent(std::make_unique<counted>());
    counted* const object = lent.get();
    std::thread([&] {
      key.lend(lent);
      EXPECT_EQ(key.get(), object);
    }).join();
    EXPECT_EQ(counted::destroyed, 0) << "the ending thread freed a borrowed object";
    std::thread([&] {
      key.lend(lent);
      key = new counted();  // replaces the borrowed object without freeing it
      EXPECT_NE(key.get(), object);
    }).join();
    EXPECT_EQ(counted::destroyed, 1) << "only the thread's own object is freed with the thread";
  }
  EXPECT_EQ(counted::destroyed, 2) << "the owner frees the borrowed object";
}

// glibc hands out the lowest free key, so a key freed just before is the one a new tlsptr gets.
pthread_key_t next_key() {
  pthread_key_t key;
  EXPECT_EQ(pthread_key_create(&key, nullptr), 0);
  EXPECT_EQ(pthread_key_delete(key), 0);
  return key;
}

TEST(Tlsptr, FailedStoreRaisesAFatalExceptionNamingTheStore) {
  const pthread_key_t expected = next_key();
  // Deleting the key would end the process (checked below in a child), so it stays reachable.
  static auto* key = new krel::internal::tlsptr<counted>();
  ASSERT_EQ(next_key(), expected + 1) << "the tlsptr did not take the lowest free key";
  ASSERT_EQ(pthread_key_delete(expected), 0);
  counted::destroyed = 0;
  try {
    *key = new counted();
    FAIL() << "no exception";
  } catch (const krel::internal::fatal_exception& failed) {
    EXPECT_STREQ(failed.get_message(),
                 "Call to pthread_setspecific() failed [22]:Invalid argument, include/krel/internal/util/tlsptr:129 "
                 "operator=");
    EXPECT_STREQ(failed.get_file(), "src/lib/internal/util/tls");
    EXPECT_EQ(failed.get_line(), 100u);
    EXPECT_STREQ(failed.get_function(), "error");
  }
  EXPECT_EQ(counted::destroyed, 1) << "the refused object is freed";
  EXPECT_DEATH(delete key, "include/krel/internal/util/tlsptr: 92 ~tlsptr\\(\\): The specified argument is not correct.");
}

TEST(Tlsptr, KeyThatCouldNotBeCreatedIsNeverUsed) {
  std::vector<pthread_key_t> all_keys;
  for (pthread_key_t key; pthread_key_create(&key, nullptr) == 0;) all_keys.push_back(key);
  {
    krel::internal::tlsptr<counted> key;
    EXPECT_NE(key.create_result(), 0);
    EXPECT_EQ(key.get(), nullptr);
    EXPECT_THROW(key = new counted(), krel::internal::fatal_exception);
  }
  for (pthread_key_t key : all_keys) pthread_key_delete(key);
}

}  // namespace
