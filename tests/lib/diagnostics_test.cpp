/*
 * Checks the library's diagnostic output, its bounded string copy and its clock. The output tests
 * run a probe program as a child process, because the destination depends on what standard error
 * is and a fatal stop ends the process. They choose a kind of standard error, then compare the
 * child's exit status and captured text. The copy and the clock are called directly in the test
 * process.
 */
#include "child_process.hh"

#include <krel/krel.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <regex>

namespace {

using krel_test::run_child;
using krel_test::standard_error;

// Lives as long as the program, so the pointer that the case table takes from `c_str()` stays
// valid.
const std::string file_notice =
    "Detected KREL redirected with a file, using standard error for all debugging output\n";

struct destination_case {
  const char* name;
  standard_error kind;
  const char* notice;
};

// GoogleTest finds this overload by argument type and prints the case's name instead of its raw
// bytes.
void PrintTo(const destination_case& c, std::ostream* out) { *out << c.name; }

class DestinationTest : public testing::TestWithParam<destination_case> {};

TEST_P(DestinationTest, FirstMessageIsPrecededByTheNoticeOnce) {
  const auto result = run_child({LOG_PROBE_PATH, "messages"}, GetParam().kind);
  EXPECT_EQ(result.exit_status, 0);
  // Two messages follow a single notice, so a notice repeated for the second message would fail
  // the comparison.
  EXPECT_EQ(result.err, std::string(GetParam().notice) + "x=7\nx=7\n");
}

INSTANTIATE_TEST_SUITE_P(
    StandardError, DestinationTest,
    testing::Values(
        destination_case{"RegularFile", standard_error::regular_file, file_notice.c_str()},
        destination_case{"Pipe", standard_error::pipe,
                         "Detected KREL redirected with a pipe, using standard error for all debugging output\n"},
        destination_case{"Terminal", standard_error::terminal,
                         "Detected KREL running from a live terminal, using standard error for all "
                         "debugging output\n"}),
    [](const testing::TestParamInfo<destination_case>& info) { return info.param.name; });

// The null device is a character device but not a terminal, which separates this case from the
// live terminal one.
TEST(Destination, CharacterDeviceThatIsNoTerminalSelectsTheAndroidLog) {
  const auto result = run_child({LOG_PROBE_PATH, "capture-messages"}, standard_error::null_device);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out,
            "3|KREL|Detected KREL running as an Android application, using logcat for all debugging output\n"
            "4|KREL|x=7\n"
            "6|KREL|x=7\n");
}

// With descriptor 2 closed, `fstat` fails, and the error line takes the place of the usual notice.
TEST(Destination, UnexaminableStandardErrorIsReportedOnTheAndroidLogWhichIsThenUsed) {
  const auto result = run_child({LOG_PROBE_PATH, "capture-messages"}, standard_error::closed);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out,
            "6|KREL|FATAL ERROR: Could not fstat file descriptor 2 - Bad file descriptor\n"
            "4|KREL|x=7\n"
            "6|KREL|x=7\n");
}

// Splits at newlines and drops them: "a\nb\n" gives "a" and "b", with `begin` ending at 4, the
// text's size. An unterminated tail is left out of the result and fails the check, while empty
// text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
    lines.push_back(text.substr(begin, end - begin));
  EXPECT_EQ(begin, text.size()) << "the output does not end with a newline";
  return lines;
}

// Checks the four lines of a fatal stop after the notice, whose first line's message matches
// `site_and_message` ("file:line function() message"); all four name the same thread and site.
void expect_fatal_stop(const std::string& err, const std::string& site_and_message) {
  ASSERT_EQ(err.rfind(file_notice, 0), 0u) << err;
  const auto lines = lines_of(err.substr(file_notice.size()));
  ASSERT_EQ(lines.size(), 4u) << err;
  std::smatch first;
  // Group 1 is the thread and group 2 the whole "path:line" site. The colour starts on this line
  // and is reset only at the end of the fourth.
  ASSERT_TRUE(std::regex_match(lines[0], first,
                               std::regex("\x1b\\[31mFATAL        0 t([0-9a-f]+) (([^: ]+):([0-9]+)) " + site_and_message)))
      << lines[0];
  const std::string thread_and_site = "t" + first[1].str() + " " + first[2].str();
  EXPECT_EQ(lines[1], thread_and_site + " **********");
  EXPECT_EQ(lines[2], thread_and_site + " - Terminating with exit(1)");
  EXPECT_EQ(lines[3], thread_and_site + " **********\x1b[0m");
}

TEST(FatalStop, WritesFourLinesAndExitsWithStatusOneWithoutExitHandlers) {
  const auto result = run_child({LOG_PROBE_PATH, "fatal"}, standard_error::regular_file);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  expect_fatal_stop(result.err, "main\\(\\) stop 42");
  EXPECT_NE(result.err.find("tests/support/log_probe:"), std::string::npos) << "the site path has no extension";
}

TEST(FatalStop, FormattingFailureInStrprintfNamesItsOwnSite) {
  const auto result = run_child({LOG_PROBE_PATH, "strprintf-locale"}, standard_error::regular_file);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  expect_fatal_stop(result.err,
                    "strprintf\\(\\) vsnprintf failed to print out format string \\[%ls\\], possibly locale issue");
  // The site is the formatting function's own file, not the place in the probe that called it.
  EXPECT_NE(result.err.find(" src/lib/internal/util/strprintf:34 "), std::string::npos) << result.err;
}

TEST(InformationLine, CountsOneLinePerMessageWithoutFunctionName) {
  const auto result = run_child({LOG_PROBE_PATH, "info"}, standard_error::regular_file);
  EXPECT_EQ(result.exit_status, 0);
  ASSERT_EQ(result.err.rfind(file_notice, 0), 0u);
  const auto lines = lines_of(result.err.substr(file_notice.size()));
  ASSERT_EQ(lines.size(), 2u);
  const std::string site = "t[0-9a-f]+ tests/support/log_probe:[0-9]+ ";
  // The number before the thread rises from 0 to 1 between the two messages. Unlike a fatal stop,
  // each line sets and resets its own colour.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("\x1b\\[36mA        0 " + site + "first\x1b\\[0m"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("\x1b\\[36mA        1 " + site + "second 2\x1b\\[0m"))) << lines[1];
}

struct copy_case {
  const char* source;
  int size;
  int result;
  const char* buffer;  // null: the buffer is left untouched
};

// A size of 4 leaves room for three characters and the terminator: "abc" fits and returns 3, while
// "abcd" is cut to "abc" and returns 4. A result equal to a positive size therefore means
// truncation. Sizes of 0 and -1 come back unchanged with nothing written.
TEST(StringCopy, CopiesAtMostSizeMinusOneAndTellsWhetherTheSourceFitted) {
  const copy_case cases[] = {
      {"abc", 4, 3, "abc"}, {"abcd", 4, 4, "abc"}, {"", 1, 0, ""},
      {"a", 1, 1, ""},      {"abc", 0, 0, nullptr}, {"abc", -1, -1, nullptr},
  };
  for (const copy_case& c : cases) {
    char buffer[8];
    // The filler makes an untouched buffer recognisable in the cases that must not write.
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(krel_string_copy(buffer, c.source, c.size), c.result) << c.source << " " << c.size;
    if (c.buffer != nullptr) {
      EXPECT_STREQ(buffer, c.buffer) << c.source << " " << c.size;
    } else {
      EXPECT_EQ(buffer[0], '#') << c.source << " " << c.size;
    }
  }
  char buffer[4];
  EXPECT_EQ(krel_string_copy(nullptr, "abc", 4), -1);
  EXPECT_EQ(krel_string_copy(buffer, nullptr, 4), -1);
}

TEST(TimeNow, FollowsTheMonotonicClockAndNeverDecreases) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Widening the seconds to 64 bits first keeps the product in nanoseconds from overflowing a
  // narrower type.
  const uint64_t before = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
  uint64_t previous = krel_get_time_now();
  // Allows the library's clock to read up to 1000 ns behind the direct reading taken just before.
  EXPECT_GE(previous + 1000, before);
  for (int i = 0; i < 100000; ++i) {
    const uint64_t current = krel_get_time_now();
    // Equal neighbouring readings are fine. ASSERT ends the test at the first step backwards
    // instead of reporting up to 100000 failures.
    ASSERT_GE(current, previous);
    previous = current;
  }
}

}  // namespace
