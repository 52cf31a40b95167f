/*
 * Checks that the core count is read from a text file's first range, and that initializing a
 * running runtime again restarts the seed sequence but leaves the worker count alone.
 */
#include "lib/internal/scheduler/scheduler.hh"
#include "lib/runtime.hh"

#include <krel/internal/util/random.hh>
#include <krel/runtime.hh>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

TEST(StartUp, CountsTheCoresFromTheNumberAfterTheFirstHyphen) {
  struct row {
    const char* text;
    std::size_t cores;
  };
  const std::string path = testing::TempDir() + "present_" + std::to_string(getpid());
  // "0-3,5-7" expects 3 + 1 = 4, since the second range is not counted; text without a hyphen,
  // even empty, expects 1.
  for (const row& r : {row{"0-7\n", 8}, row{"0\n", 1}, row{"0-3,5-7\n", 4}, row{"x\n", 1}, row{"", 1}}) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(r.text, file);
    std::fclose(file);
    EXPECT_EQ(krel::internal::count_cores_in(path.c_str()), r.cores) << r.text;
  }
  std::remove(path.c_str());
  // With the file removed, the expected count is the number of online processors.
  EXPECT_EQ(krel::internal::count_cores_in(path.c_str()), static_cast<std::size_t>(sysconf(_SC_NPROCESSORS_ONLN)));
}

TEST(StartUp, ALaterCallOnlyResetsTheSeedSource) {
  const std::size_t workers = task_threadpool->thread_count() + task_big_threadpool->thread_count();
  // Moves the source past its first value, so that a missing reset shows in the next draw.
  krel::internal::random_seed::get().draw();
  krel::runtime::init_implementation();
  // The first draw after the reset to 5489.
  EXPECT_EQ(krel::internal::random_seed::get().draw(), 92253623u);
  EXPECT_EQ(task_threadpool->thread_count() + task_big_threadpool->thread_count(), workers);
}

}  // namespace
