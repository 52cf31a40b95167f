// What exit waits for: threads that run user code, as long as they take; threads that wait for work
// that no longer runs, only for a while. Each scenario runs in a probe process of its own.

#include "child_process.hh"

#include <gtest/gtest.h>

#include <string>

namespace {

krel_test::child_result run_probe(const char* scenario) {
  // Tasks left running or waiting keep what they hold when the process ends.
  return krel_test::run_child({RUNTIME_PROBE_PATH, scenario}, krel_test::standard_error::pipe,
                              {{"ASAN_OPTIONS", "detect_leaks=0"}});
}

bool says(const krel_test::child_result& result, const char* line) {
  return result.out.find(std::string(line) + "\n") != std::string::npos;
}

TEST(Exit, TasksRunningLongerThanThePatienceFinishAndTheRuntimeStops) {
  const krel_test::child_result result = run_probe("exit-while-running");
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(says(result, "worker task done")) << result.out;
  EXPECT_TRUE(says(result, "blocking task done")) << result.out;
  EXPECT_TRUE(says(result, "runtime disabled")) << result.out;
}

TEST(Exit, AWaiterWhoseTaskStillRunsIsGivenUpOnlyOnceTheTaskHasFinished) {
  const krel_test::child_result result = run_probe("exit-while-waiting-for-a-running-task");
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(says(result, "blocking task done")) << result.out;
  // The waiter's resume task is queued after the loops have stopped: it never runs. The waiter is
  // parked on its worker's thread, not blocking it, so the worker ends and shut-down completes.
  EXPECT_FALSE(says(result, "the waiter went on")) << result.out;
  EXPECT_TRUE(says(result, "runtime disabled")) << result.out;
}

// Shut-down lets a loop's worker tasks that are still queued end before it stops the workers, so
// that none is left holding its loop's state at the process's end.
TEST(Exit, WorkerTasksOfALoopThatReturnedEndBeforeTheWorkersStop) {
  const krel_test::child_result result = run_probe("exit-with-loop-tasks-queued");
  EXPECT_EQ(result.exit_status, 0) << result.err;
  ASSERT_TRUE(says(result, "ran 64, loop tasks queued: yes")) << result.out;
  EXPECT_TRUE(says(result, "loop tasks left: 0")) << result.out;
}

}  // namespace
