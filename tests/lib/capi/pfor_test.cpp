// The C loop functions, with callbacks written in C.

#include "stress.hh"

#include <krel/krel.h>
#include <krel/krel.hh>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
// Drives the C loop functions with callbacks compiled as C. The structs repeat the layout that the
// C callbacks use, with std::atomic<int> in place of atomic_int, so both sides must change
// together. The counting helper gives each index its own counter, runs one loop and returns the
// counters, so a result of all ones means that each index ran exactly once. Parameterized suites
// feed it ranges and counts, and the remaining tests cover empty ranges, nested loops and
// exceptions.
struct c_counts {
  int first;
  std::atomic<int>* runs;
};
void c_count_index(void* data, int index);

struct c_inner {
  int order[5];
  // Goes on counting after order is full, so a sixth call shows up as a wrong length and not as a
  // write past the array.
  int length;
};
void c_nested_loop(void* data, int index);
}

namespace {

struct c_range {
  int first, last;
};

// GoogleTest finds this function by its name and argument type and uses it to print the parameter
// of a failing test.
void PrintTo(const c_range& r, std::ostream* out) { *out << "[" << r.first << "," << r.last << ")"; }

// Test names may not contain a minus sign, so -100 becomes minus100. The wide parameter lets the
// smallest int be negated without overflow.
std::string number_name(long long value) {
  return value < 0 ? "minus" + std::to_string(-value) : std::to_string(value);
}

std::string range_name(const ::testing::TestParamInfo<c_range>& info) {
  return "from" + number_name(info.param.first) + "_to" + number_name(info.param.last);
}

std::string count_name(const ::testing::TestParamInfo<int>& info) { return "n" + number_name(info.param); }

int contexts() { return static_cast<int>(krel::pattern::tuner().degree_of_concurrency); }

// Runs the C loop over the range and returns how often each index was called.
std::vector<int> count_calls(int first, int last, bool restricted) {
  // A reversed range or a negative count gives no slots: a count of -3 is raised to 0. The
  // difference itself must fit in an int.
  std::vector<std::atomic<int>> runs(static_cast<std::size_t>(std::max(last - first, 0)));
  // The callback subtracts first from the index, so in the range from 5 to 9 index 5 uses slot 0.
  c_counts counts{first, runs.data()};
  if (restricted) {
    // This loop has no lower bound and starts at 0, so callers pass 0 as first.
    krel_restricted_pfor_each(c_count_index, &counts, last);
  } else {
    krel_pfor_each(first, last, c_count_index, &counts);
  }
  return std::vector<int>(runs.begin(), runs.end());
}

class CPforEach : public ::testing::TestWithParam<c_range> {};

TEST_P(CPforEach, CallsEveryIndexOfTheRangeOnce) {
  const c_range r = GetParam();
  for (int round = 0; round < 5; ++round) {
    const std::vector<int> runs = count_calls(r.first, r.last, false);
    EXPECT_EQ(runs, std::vector<int>(runs.size(), 1)) << "round " << round;
  }
}

// Two of the ranges lie at the ends of int, where a loop that steps past its last index would
// overflow. The smallest int is written as a difference because its digits alone do not fit an
// int.
INSTANTIATE_TEST_SUITE_P(Ranges, CPforEach,
                         ::testing::Values(c_range{5, 9}, c_range{0, 1}, c_range{-100, 100}, c_range{0, 1000},
                                           c_range{1000, 101000}, c_range{2147483547, 2147483647},
                                           c_range{-2147483647 - 1, -2147483647 + 999}),
                         range_name);

// Around the number of participants, one per execution context, and around powers of two.
std::vector<c_range> ranges_around_contexts() {
  const int p = contexts();
  std::vector<int> sizes{2, p - 1, p, p + 1, 255, 256, 257, 65535, 65537};
  std::sort(sizes.begin(), sizes.end());
  // Test names are made from the values and must be unique, and p or its neighbours may equal one
  // of the fixed sizes.
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  std::vector<c_range> ranges;
  for (int n : sizes)
    if (n >= 2) ranges.push_back(c_range{-3, n - 3});
  return ranges;
}

INSTANTIATE_TEST_SUITE_P(AroundContexts, CPforEach, ::testing::ValuesIn(ranges_around_contexts()), range_name);

TEST(CPforEach, AnEmptyOrReversedRangeCallsNothingAndCreatesNoGroup) {
  // Counts groups as well as calls, because an empty loop should return before it sets anything
  // up.
  std::atomic<int> groups{0};
  auto counting = krel::events::add_callback<krel::events::group_created>(
      [&](const krel::events::group_created&) { groups.fetch_add(1); });
  EXPECT_TRUE(count_calls(3, 3, false).empty());
  std::vector<std::atomic<int>> none(1);
  c_counts counts{0, none.data()};
  krel_pfor_each(9, 5, c_count_index, &counts);
  krel::events::remove_callback(counting);
  EXPECT_EQ(none[0].load(), 0);
  EXPECT_EQ(groups.load(), 0);
}

TEST(CPforEach, ALoopInsideACallbackRunsInIndexOrder) {
  // The order is filled with -1, which no inner index equals, so a missing call stays visible.
  std::vector<c_inner> records(200, c_inner{{-1, -1, -1, -1, -1}, 0});
  krel_pfor_each(0, 200, c_nested_loop, records.data());
  for (const c_inner& r : records) {
    ASSERT_EQ(r.length, 5);
    EXPECT_EQ(std::vector<int>(r.order, r.order + 5), (std::vector<int>{0, 1, 2, 3, 4}));
  }
}

void throw_at_seven(void*, int index) {
  if (index == 7) throw std::runtime_error("seven");
}

TEST(CPforEach, AnExceptionFromTheCallbackReachesTheCaller) {
  EXPECT_THROW(krel_pfor_each(0, 100, throw_at_seven, nullptr), std::runtime_error);
  EXPECT_THROW(krel_restricted_pfor_each(throw_at_seven, nullptr, 100), std::runtime_error);
}

struct counted_throw {
  std::atomic<int> calls{0};
  static void at_seven(void* self, int index) {
    // Counted before the throw, so index 7 is included and the total must equal n.
    static_cast<counted_throw*>(self)->calls.fetch_add(1);
    throw_at_seven(nullptr, index);
  }
};

// In a slot or, for a loop too large for one, through the adaptive loop: the indices after a
// throwing one run all the same.
TEST(CPforEach, ARestrictedLoopRunsEveryIndexPastAThrowingOne) {
  for (int n : {8, 100, 4000, 5000}) {
    counted_throw counted;
    EXPECT_THROW(krel_restricted_pfor_each(counted_throw::at_seven, &counted, n), std::runtime_error);
    EXPECT_EQ(counted.calls.load(), n);
  }
}

class CRestrictedPforEach : public ::testing::TestWithParam<int> {};

TEST_P(CRestrictedPforEach, CallsEveryIndexOnce) {
  const int n = GetParam();
  for (int round = 0; round < 20; ++round) {
    const std::vector<int> runs = count_calls(0, n, true);
    EXPECT_EQ(runs, std::vector<int>(runs.size(), 1)) << "round " << round;
  }
}

// For 0 and -3 there are no slots at all, so the callback must not be called.
INSTANTIATE_TEST_SUITE_P(Counts, CRestrictedPforEach, ::testing::Values(0, -3, 1, 7, 4000, 5000), count_name);

std::vector<int> counts_around_contexts() {
  const int p = contexts();
  std::vector<int> counts{2, 3, p - 1, p, p + 1, 8 * p - 1, 8 * p + 1, 255, 256, 257, 4095 - p, 4096 - p};
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  // Drops what the fixed list above already has or what is too small; with 8 contexts, p - 1 is 7
  // and goes.
  counts.erase(std::remove_if(counts.begin(), counts.end(), [](int n) { return n <= 1 || n == 7; }), counts.end());
  return counts;
}

INSTANTIATE_TEST_SUITE_P(AroundContexts, CRestrictedPforEach, ::testing::ValuesIn(counts_around_contexts()),
                         count_name);

}  // namespace
