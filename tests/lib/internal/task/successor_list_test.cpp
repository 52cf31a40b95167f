/*
 * Grows successor lists by control and data dependencies and compares their counters, visiting
 * order and text with expected values. One test then moves a filled list into another and empties
 * that. The last test stands apart: it checks how the argument tracker counts the run of set bits
 * at the low end of a word.
 */
#include <krel/internal/task/set_arg_tracker.hh>
#include <krel/internal/task/successor_list.hh>

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace {

using krel::internal::task;
using krel::internal::task_internal::successor_list;

// The list never looks at its tasks, so distinct even addresses stand for them.
task* fake(std::uintptr_t n) { return reinterpret_cast<task*>(n * 64); }

std::vector<task*> contents(const successor_list& list) {
  std::vector<task*> seen;
  list.for_each([&seen](task* t) { seen.push_back(t); });
  return seen;
}

// The trailing space belongs to the text, as the list puts one after each slot it prints.
std::string pointer(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p ", p);
  return text;
}

TEST(SuccessorList, TwoInlineThenABucketInOrder) {
  successor_list list;
  EXPECT_EQ(list.to_string(), "#succs: 0, #buckets: 0, Contents: [ ]");
  list.add_control_dependency(fake(1));
  EXPECT_EQ(list.to_string(), "#succs: 1, #buckets: 0, Contents: [ " + pointer(fake(1)) + "<empty> ]");
  list.add_control_dependency(fake(2));
  EXPECT_EQ(list.get_num_buckets(), 0u);
  list.add_control_dependency(fake(3));
  EXPECT_EQ(list.get_num_buckets(), 1u);
  EXPECT_EQ(list.get_num_successors(), 3u);
  EXPECT_EQ(contents(list), (std::vector<task*>{fake(1), fake(2), fake(3)}));
  // Three pointers and five empty slots make eight, one bucket's worth, so the two entries that
  // were inline now sit in the bucket too.
  EXPECT_EQ(list.to_string(), "#succs: 3, #buckets: 1, Contents: [ " + pointer(fake(1)) + pointer(fake(2)) +
                                  pointer(fake(3)) + "<empty> <empty> <empty> <empty> <empty> ]");
}

TEST(SuccessorList, NinthEntryStartsANewHeadBucket) {
  successor_list list;
  for (std::uintptr_t i = 1; i <= 9; ++i) list.add_control_dependency(fake(i));
  EXPECT_EQ(list.get_num_buckets(), 2u);
  EXPECT_EQ(list.get_num_successors(), 9u);
  // The newest bucket comes first.
  EXPECT_EQ(contents(list), (std::vector<task*>{fake(9), fake(1), fake(2), fake(3), fake(4), fake(5), fake(6),
                                                fake(7), fake(8)}));
}

TEST(SuccessorList, FirstDataDependenceMakesABucket) {
  successor_list list;
  int data = 0;
  // A single data dependency already needs a bucket, where one or two control dependencies need
  // none.
  list.add_data_dependency(fake(1), &data, true);
  EXPECT_EQ(list.get_num_buckets(), 1u);
  EXPECT_EQ(list.get_num_successors(), 1u);
}

TEST(SuccessorList, TakeMovesTheWholeListAndResetEmptiesIt) {
  successor_list list;
  // Twelve entries exceed one bucket of eight, so the move has to carry more than the head bucket.
  for (std::uintptr_t i = 1; i <= 12; ++i) list.add_control_dependency(fake(i));
  successor_list taken;
  list.take(taken);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(taken.get_num_successors(), 12u);
  taken.reset();
  EXPECT_TRUE(taken.empty());
  EXPECT_EQ(taken.get_num_successors(), 0u);
}

TEST(SetArgTracker, CountsConsecutiveSetBitsFromBitZero) {
  using krel::internal::set_arg_tracker;
  EXPECT_EQ(set_arg_tracker::get_first_set_arg(0), 0u);
  EXPECT_EQ(set_arg_tracker::get_first_set_arg(0x7), 3u);
  // 0xB is 1011 in binary: bits 0 and 1 are set and bit 2 is clear, so the count stops at 2
  // whatever bit 3 holds.
  EXPECT_EQ(set_arg_tracker::get_first_set_arg(0xB), 2u);
  EXPECT_EQ(set_arg_tracker::get_first_set_arg(0xFFFFFFFF), 32u);
}

}  // namespace
