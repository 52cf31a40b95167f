/*
 * Compares the bit-level helpers for task state words and attribute words with literal values. The
 * state tests cover which words count as ready or finished, what locking leaves untouched and how
 * a word is printed. The attribute tests cover which attributes may be added to a word and which
 * domains a word suits.
 */
#include <krel/internal/legacy/attr.hh>
#include <krel/internal/task/task_state.hh>

#include <gtest/gtest.h>

#include <string>

namespace {

using krel::internal::task_state;

struct mask_case {
  const char* name;
  std::uint64_t word;
  bool ready;
  bool ready_non_cancelable;
  bool finished;
};

TEST(TaskState, MasksTellReadyAndFinishedWords) {
  // The low 32 bits count references and the bits from 32 up count predecessors:
  // 0x0000000100000002 is one predecessor and two references. A cancel request alone makes a word
  // unready for a cancelable task but not for a non-cancelable one, while a predecessor blocks
  // both.
  const mask_case cases[] = {
      {"launched, one reference", 0x0000000000000001, true, true, false},
      {"locked", 0x0200000000000001, true, true, false},
      {"in the unlaunched-task cache", 0x0400000000000001, true, true, false},
      {"cancel requested", 0x0800000000000001, false, true, false},
      {"unlaunched", 0x1000000000000001, false, false, false},
      {"running", 0x2000000000000001, false, false, false},
      {"completed", 0x4000000000000000, false, false, true},
      {"canceled", 0x8000000000000001, false, false, true},
      {"unbound", 0x0100000000000001, false, false, false},
      {"one predecessor", 0x0000000100000002, false, false, false},
      {"cancel requested with a predecessor", 0x0800000100000002, false, false, false},
  };
  for (const mask_case& c : cases) {
    EXPECT_EQ(task_state::is_ready(c.word, false), c.ready) << c.name;
    EXPECT_EQ(task_state::is_ready(c.word, true), c.ready_non_cancelable) << c.name;
    EXPECT_EQ(task_state::is_finished(c.word), c.finished) << c.name;
    // Execution sets the running bit by a compare-and-swap that expects only the bits a ready
    // word may have: the lock, cache and cancel-request bits and the reference count.
    EXPECT_EQ((c.word & task_state::runnable) == c.word, c.ready_non_cancelable) << c.name;
  }
}

TEST(TaskState, LockReturnsTheWordBeforeAndKeepsOtherChanges) {
  task_state state(task_state::initial_unlaunched);
  EXPECT_EQ(state.lock(), task_state::initial_unlaunched);
  state.fetch_add(1);  // references change while the lock is held
  state.unlock();
  // Unlocking has to clear just the lock bit: storing back the word that lock returned would lose
  // the reference added meanwhile, and this would read one less.
  EXPECT_EQ(state.load(), task_state::initial_unlaunched + 1);
}

TEST(TaskState, SnapshotShowsEveryBitAndField) {
  const std::string expected = "00010000 " + std::string(24, '0') + " " + std::string(31, '0') +
                               "1 <CNCLD: 0 CMPLT: 0 RUNNG: 0 UNLCH: 1 CNCLR: 0 INUT$: 0 LOCKD: 0 UNBOUND: 0 PREDS: 0 "
                               "REFS: 1> ";
  EXPECT_EQ(krel::internal::task_internal::state_snapshot{0x1000000000000001}.to_string(), expected);
  // The binary part has groups of 8, 24 and 32 digits, each followed by a space, which makes 67
  // characters to skip. The top byte 0x8A is 10001010, giving the ones at CNCLD, CNCLR and LOCKD.
  EXPECT_EQ(krel::internal::task_internal::state_snapshot{0x8A00000300000005}.to_string().substr(67),
            "<CNCLD: 1 CMPLT: 0 RUNNG: 0 UNLCH: 0 CNCLR: 1 INUT$: 0 LOCKD: 1 UNBOUND: 0 PREDS: 3 REFS: 5> ");
}

TEST(TaskAttributes, AddAttrRefusesConflicts) {
  using krel::internal::task_attr_anonymous;
  using krel::internal::task_attr_yield;
  using krel::internal::legacy::add_attr;
  EXPECT_EQ(add_attr(0x1800u, task_attr_yield{}), 0x1840u);
  EXPECT_EQ(add_attr(0x18u, task_attr_yield{}), 0x58u);
  EXPECT_EQ(add_attr(0x1800u, task_attr_anonymous{}), 0x1804u);
  // 0x1900 is the accepted 0x1800 with 0x100 added, so that one bit is enough to cause the
  // conflict.
  for (const unsigned conflicting : {0x1u, 0x2u, 0x4u, 0x100u, 0x1900u}) {
    try {
      add_attr(conflicting, task_attr_yield{});
      // Reached only when nothing was thrown; without it a missing refusal would pass unnoticed.
      ADD_FAILURE() << std::hex << conflicting;
    } catch (const krel::internal::api_assert_exception& refused) {
      EXPECT_STREQ(refused.what(), "include/krel/internal/legacy/attr: 103 add_attr(): Conflicting task attributes");
    }
  }
  EXPECT_THROW(add_attr(0x18u, task_attr_anonymous{}), krel::internal::api_assert_exception);
}

TEST(TaskAttributes, DomainSuitsTheFirstMatchingRule) {
  using krel::internal::suits_domain;
  using krel::internal::task_domain;
  struct suit_case {
    unsigned word;
    bool any, big, little, zentrix, gpu;
  };
  // Where a word combines the bits of two rows, one rule wins: 0x0480 joins 0x0080 and 0x0400 and
  // suits gpu alone, and 0x7800 joins 0x3800 and 0x5800 and suits the big cores alone.
  const suit_case cases[] = {
      {0x1800, true, true, true, false, false},   {0x3800, false, true, false, false, false},
      {0x5800, false, false, true, false, false}, {0x7800, false, true, false, false, false},
      {0x0080, false, false, false, false, true}, {0x0400, false, false, false, true, false},
      {0x0480, false, false, false, false, true}, {0x1000, false, false, false, false, false},
      {0x0018, false, false, false, false, false}, {0x0110, false, false, false, false, false},
  };
  for (const suit_case& c : cases) {
    EXPECT_EQ(suits_domain(c.word, task_domain::any_core), c.any) << std::hex << c.word;
    EXPECT_EQ(suits_domain(c.word, task_domain::big_cores), c.big) << std::hex << c.word;
    EXPECT_EQ(suits_domain(c.word, task_domain::little_cores), c.little) << std::hex << c.word;
    EXPECT_EQ(suits_domain(c.word, task_domain::zentrix), c.zentrix) << std::hex << c.word;
    EXPECT_EQ(suits_domain(c.word, task_domain::gpu), c.gpu) << std::hex << c.word;
  }
}

}  // namespace
