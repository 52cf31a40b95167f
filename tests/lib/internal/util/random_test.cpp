/*
 * Checks the random number source at three levels: the park_miller arithmetic, random_seed objects
 * in this process, and the seed a fresh process takes from KREL_RANDOM_SEED. A seed becomes a
 * state through state_from, and each draw steps the state with next and returns it, so a first
 * draw reveals the state before it. The instance behind random_seed::get() is shared by the tests,
 * so each one that uses it calls init() or reset() first. The variable is tested in child
 * processes, whose output and standard error are compared with values computed here.
 */
#include "child_process.hh"
#include "param_names.hh"

#include <krel/internal/util/random.hh>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using krel::internal::random_seed;
namespace park_miller = krel::internal::park_miller;
using krel_test::run_child;
using krel_test::standard_error;

// The first draws after start-up, in every run.
const std::vector<std::uint64_t> start_up_sequence = {92253623, 23448627, 1111566588, 1139399263};

TEST(RandomSeed, ResetToZeroGivesTheSameSequenceEveryTime) {
  for (int run = 0; run < 2; ++run) {
    // Without init() the second run would carry on from the fifth value. The state it sets is
    // 5489: 5489 * 16807 = 92253623, the first value expected.
    random_seed::init();
    std::vector<std::uint64_t> drawn;
    for (std::size_t i = 0; i < start_up_sequence.size(); ++i) drawn.push_back(random_seed::get().draw());
    EXPECT_EQ(drawn, start_up_sequence);
  }
}

struct seed_case {
  unsigned seed;
  std::uint64_t first_draw;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of seed_case.
void PrintTo(const seed_case& c, std::ostream* out) { *out << "seed " << c.seed; }

// The state a seed gives shows in the first draw: state 1 draws 16807, state 5 draws 84035, and
// the largest state, 2^31 - 2, draws 2^31 - 1 - 16807 (a product that needs 64-bit arithmetic).
const auto boundary_seeds = testing::Values(seed_case{1, 16807}, seed_case{5, 84035},
                                            seed_case{2147483646u, 2147466840u},
                                            seed_case{2147483647u, 16807},  // 2^31 - 1
                                            seed_case{2147483648u, 16807},
                                            seed_case{4294967294u, 16807},  // 2 (2^31 - 1)
                                            seed_case{4294967295u, 16807});

class RandomSeedReset : public testing::TestWithParam<seed_case> {};

// Reseeds the shared instance, which keeps that state after the test. Seeds are reduced modulo
// 2^31 - 1 and a result of 0 becomes 1, so 2147483648 and 4294967294 both give state 1 and draw
// 16807.
TEST_P(RandomSeedReset, SetsTheStateFromTheSeed) {
  random_seed::reset(GetParam().seed);
  EXPECT_EQ(random_seed::get().draw(), GetParam().first_draw);
}

INSTANTIATE_TEST_SUITE_P(Boundaries, RandomSeedReset, boundary_seeds, krel_test::printed_name());

class RandomSeedConstruction : public testing::TestWithParam<seed_case> {};

// The same table through the constructor, on a separate object that leaves the shared instance
// alone.
TEST_P(RandomSeedConstruction, SetsTheStateFromTheSeed) {
  random_seed generator(GetParam().seed);
  EXPECT_EQ(generator.draw(), GetParam().first_draw);
}

INSTANTIATE_TEST_SUITE_P(Boundaries, RandomSeedConstruction, boundary_seeds, krel_test::printed_name());

// Zero is not replaced by the clock here, unlike a zero in KREL_RANDOM_SEED.
TEST(RandomSeed, ConstructionFromZeroStartsAtStateOne) {
  random_seed generator(0u);
  EXPECT_EQ(generator.draw(), 16807u);
}

// Every value of the sequence goes to exactly one drawer.
TEST(RandomSeed, ConcurrentDrawsShareOutOneSequence) {
  constexpr unsigned thread_count = 8;
  constexpr std::size_t draws_per_thread = 1000;
  // Puts the shared state at 5489, from which the expected values below are computed.
  random_seed::init();
  std::vector<std::vector<std::uint64_t>> drawn(thread_count);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < thread_count; ++t)
    threads.emplace_back([&drawn, t] {
      // Each thread appends only to its own vector, and the outer vector is never resized while
      // they run, so the draws are the only state they share.
      for (std::size_t i = 0; i < draws_per_thread; ++i) drawn[t].push_back(random_seed::get().draw());
    });
  for (auto& thread : threads) thread.join();

  std::vector<std::uint64_t> all, expected;
  for (const auto& mine : drawn) all.insert(all.end(), mine.begin(), mine.end());
  // Which thread gets which value varies from run to run, so both sides are sorted. A value drawn
  // twice or lost would still make the lists differ.
  std::sort(all.begin(), all.end());
  // Starts from the state init() sets and stores each new state, giving 92253623 first and 8000
  // values in all.
  for (std::uint64_t x = 5489; expected.size() < thread_count * draws_per_thread;)
    expected.push_back(x = park_miller::next(x));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
}

// State 0 would stay 0 for ever, since each step multiplies by 16807 modulo 2^31 - 1.
TEST(ParkMiller, StateFromASeedAvoidsZero) {
  static_assert(park_miller::state_from(0) == 1);
  static_assert(park_miller::state_from(2147483647) == 1);
  static_assert(park_miller::state_from(2147483646) == 2147483646);
  static_assert(park_miller::state_from(4294967295u) == 1);
  // The check value Park and Miller give: 10000 steps from state 1 reach 1043618065.
  std::uint64_t x = 1;
  for (int i = 0; i < 10000; ++i) x = park_miller::next(x);
  EXPECT_EQ(x, 1043618065u);
}

// What the seed source does when it is made in a fresh process with KREL_RANDOM_SEED as given.
struct environment_case {
  const char* name;
  std::optional<std::string> value;        // nullopt: the variable is unset
  bool reports_clock_seed;                  // the information line names the clock value used
  std::optional<std::uint64_t> first_draw;  // nullopt: seeded from the clock
};

void PrintTo(const environment_case& c, std::ostream* out) { *out << c.name; }

const std::string file_notice =
    "Detected KREL redirected with a file, using standard error for all debugging output\n";

// The information line of a fresh process (message number 0); captures the seed it names.
const std::regex clock_seed_line(
    "\x1b\\[36mA {8}0 t[0-9a-f]+ src/lib/internal/util/random:45 KREL_RANDOM_SEED=([0-9]+)\x1b\\[0m\n");

// Gives the draw expected from a clock seed, which is cut to 32 bits before it is reduced to a
// state.
std::uint64_t first_draw_from_clock(std::uint64_t seconds) {
  return park_miller::next(park_miller::state_from(static_cast<std::uint32_t>(seconds)));
}

class RandomSeedEnvironment : public testing::TestWithParam<environment_case> {};

TEST_P(RandomSeedEnvironment, SeedsTheFirstInstance) {
  const environment_case& c = GetParam();
  // Read before and after the child runs, so that the second in which the child reads its clock
  // lies between the two.
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  // A new process is needed because the variable is consulted when the first instance is made.
  // Standard error is a regular file, which is why file_notice precedes the information line.
  const auto result =
      run_child({SEED_PROBE_PATH, "first-draw"}, standard_error::regular_file, {{"KREL_RANDOM_SEED", c.value}});
  const auto after = static_cast<std::uint64_t>(std::time(nullptr));
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const std::uint64_t first_draw = std::stoull(result.out);

  if (c.reports_clock_seed) {
    // rfind with position 0 can only match at the start, so this is a prefix test.
    ASSERT_EQ(result.err.rfind(file_notice, 0), 0u) << result.err;
    std::smatch line;
    const std::string rest = result.err.substr(file_notice.size());
    ASSERT_TRUE(std::regex_match(rest, line, clock_seed_line)) << rest;
    const std::uint64_t seed = std::stoull(line[1].str());
    EXPECT_GE(seed, before);
    EXPECT_LE(seed, after);
    // The line names the exact seed, so the draw can be checked against it and not just against a
    // range of seconds.
    EXPECT_EQ(first_draw, first_draw_from_clock(seed));
  } else {
    EXPECT_EQ(result.err, "");
  }
  if (c.first_draw) {
    EXPECT_EQ(first_draw, *c.first_draw);
  } else {
    bool from_clock = false;
    // An unset variable prints nothing that names the seed, so each second the child could have
    // read is tried.
    for (std::uint64_t seconds = before; seconds <= after; ++seconds)
      from_clock = from_clock || first_draw == first_draw_from_clock(seconds);
    EXPECT_TRUE(from_clock) << first_draw;
  }
}

// The base follows the prefix: "0x10" is 16 and draws 16 * 16807 = 268912, "010" is 8 and draws
// 134456. Only the low 32 bits count, so "-1" is 4294967295, which reduces to state 1, and
// "0x100000000" becomes 0 and falls back to the clock like "0". The modulus itself is not zero
// before reduction, so it gives state 1 without a report.
INSTANTIATE_TEST_SUITE_P(
    Values, RandomSeedEnvironment,
    testing::Values(environment_case{"Unset", std::nullopt, false, std::nullopt},
                    environment_case{"Decimal", "5", false, 84035},
                    environment_case{"Hexadecimal", "0x10", false, 268912},
                    environment_case{"Octal", "010", false, 134456},
                    environment_case{"Modulus", "2147483647", false, 16807},
                    environment_case{"MinusOneKeepsTheLow32Bits", "-1", false, 16807},
                    environment_case{"Zero", "0", true, std::nullopt},
                    environment_case{"NotANumber", "abc", true, std::nullopt},
                    environment_case{"Empty", "", true, std::nullopt},
                    environment_case{"MultipleOfTwoToThe32", "0x100000000", true, std::nullopt}),
    [](const testing::TestParamInfo<environment_case>& info) { return info.param.name; });

// Start-up's reset replaces whatever the variable chose; only the line of a zero value remains.
class RandomSeedStartUp : public testing::TestWithParam<environment_case> {};

TEST_P(RandomSeedStartUp, DrawsTheSameSequenceWhateverTheVariableHolds) {
  const environment_case& c = GetParam();
  const auto result =
      run_child({SEED_PROBE_PATH, "start-up"}, standard_error::regular_file, {{"KREL_RANDOM_SEED", c.value}});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  // The same four numbers as start_up_sequence, as text.
  EXPECT_EQ(result.out, "92253623 23448627 1111566588 1139399263\n");
  if (c.reports_clock_seed) {
    ASSERT_EQ(result.err.rfind(file_notice, 0), 0u) << result.err;
    EXPECT_TRUE(std::regex_match(result.err.substr(file_notice.size()), clock_seed_line)) << result.err;
  } else {
    EXPECT_EQ(result.err, "");
  }
}

// The test body does not read first_draw, so it stays nullopt even for "5", whose own first draw
// of 84035 must not appear.
INSTANTIATE_TEST_SUITE_P(Values, RandomSeedStartUp,
                         testing::Values(environment_case{"Unset", std::nullopt, false, std::nullopt},
                                         environment_case{"Decimal", "5", false, std::nullopt},
                                         environment_case{"Zero", "0", true, std::nullopt}),
                         [](const testing::TestParamInfo<environment_case>& info) { return info.param.name; });

}  // namespace
