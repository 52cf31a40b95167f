#include <krel/internal/util/strprintf.hh>

#include <gtest/gtest.h>

#include <printf.h>

namespace {

using krel::internal::strprintf;

TEST(Strprintf, FormatsLikePrintf) {
  const std::string long_text(1000, 'x');
  EXPECT_EQ(strprintf(""), "");
  EXPECT_EQ(strprintf("%s", "abc"), "abc");
  EXPECT_EQ(strprintf("%s", long_text.c_str()), long_text);
  EXPECT_EQ(strprintf("%d-%s-%u", -5, "x", 7u), "-5-x-7");
}

// A conversion "%Y" whose output the test scripts per call, counting how often vsnprintf formats.
struct scripted_conversion {
  int calls = 0;
  int lengths[2] = {0, 0};  // output length of the first and the second call; -1 fails the call
};
scripted_conversion g_script;

int print_scripted(FILE* stream, const printf_info*, const void* const*) {
  const int length = g_script.lengths[g_script.calls < 2 ? g_script.calls : 1];
  ++g_script.calls;
  if (length < 0) return -1;
  for (int i = 0; i < length; ++i) fputc('y', stream);
  return length;
}

int scripted_arguments(const printf_info*, size_t, int*, int*) { return 0; }

class ScriptedStrprintf : public testing::Test {
 protected:
  static void SetUpTestSuite() { register_printf_specifier('Y', print_scripted, scripted_arguments); }
  void script(int first, int second) { g_script = {0, {first, second}}; }
};

// "%Y" is two characters long, so the first attempt has room for 2 x 2 - 1 characters.
TEST_F(ScriptedStrprintf, OutputThatFitsTheGuessIsFormattedOnce) {
  script(3, 3);
  EXPECT_EQ(strprintf("%Y"), "yyy");
  EXPECT_EQ(g_script.calls, 1);
}

TEST_F(ScriptedStrprintf, OutputOneLongerThanTheGuessIsFormattedTwice) {
  script(4, 4);
  EXPECT_EQ(strprintf("%Y"), "yyyy");
  EXPECT_EQ(g_script.calls, 2);
}

TEST_F(ScriptedStrprintf, FailedSecondAttemptIsFatal) {
  script(10, -1);
  EXPECT_EXIT(strprintf("%Y"), testing::ExitedWithCode(1),
              "src/lib/internal/util/strprintf:48 strprintf\\(\\) vsnprintf worked previously but then "
              "failed on second attempt \\[%Y\\], should not be possible");
}

TEST_F(ScriptedStrprintf, SecondAttemptOfAnotherLengthIsFatal) {
  script(10, 3);
  EXPECT_EXIT(strprintf("%Y"), testing::ExitedWithCode(1),
              "src/lib/internal/util/strprintf:55 strprintf\\(\\) Previous vsnprintf specified buffer size 11 "
              "required, but received invalid result 3");
}

}  // namespace
