// Execution contexts on one OS thread: bodies that start on pooled stacks and resume parked
// contexts, the state each context keeps while parked, and the pool of stacks (reuse, the guard
// page, running out of mappings).

#include "emulator.hh"
#include "lib/internal/exectx/exectx.hh"
#include "lib/internal/exectx/stack_pool.hh"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using krel::internal::exectx;

// The steps of a scenario, in the order they happened.
std::vector<std::string> g_steps;

// Two bodies: the outer one parks a context of its own while the inner one runs, and the inner one
// resumes it; each ends by naming the context that goes on.
struct scenario {
  exectx thread_context{true};
  exectx outer{false, &run_outer};
  exectx inner{false, &run_inner};
  exectx outer_waiting;

  static void run_outer(long self) {
    scenario& s = *reinterpret_cast<scenario*>(self);
    g_steps.push_back("outer starts");
    errno = EDOM;
    try {
      throw std::runtime_error("outer's");
    } catch (const std::exception&) {
      s.outer_waiting.switch_to(s.inner, self);
      try {
        throw;
      } catch (const std::exception& again) {
        g_steps.push_back(std::string("outer goes on with ") + again.what() +
                          (errno == EDOM ? " and its errno" : " and another errno"));
      }
    }
    s.thread_context.resume();
  }

  static void run_inner(long self) {
    scenario& s = *reinterpret_cast<scenario*>(self);
    g_steps.push_back(std::string("inner starts") + (std::current_exception() ? " handling one" : " handling none"));
    errno = ERANGE;
    try {
      throw std::runtime_error("inner's");
    } catch (const std::exception&) {
    }
    s.outer_waiting.resume();
  }
};

TEST(Exectx, BodiesStartOnTheirOwnStacksAndResumeParkedContexts) {
  std::thread([] {
    for (int round = 0; round < 3; ++round) {
      g_steps.clear();
      scenario s;
      s.thread_context.switch_to(s.outer, reinterpret_cast<long>(&s));
      g_steps.push_back("the thread goes on");
      EXPECT_EQ(g_steps, (std::vector<std::string>{"outer starts", "inner starts handling none",
                                                   "outer goes on with outer's and its errno", "the thread goes on"}));
    }
  }).join();
}

void throw_out(long) { throw std::logic_error("escaped"); }

void run_a_body_that_throws() {
  exectx thread_context(true);
  exectx body(false, &throw_out);
  thread_context.switch_to(body, 0);
}

TEST(ExectxDeathTest, AnExceptionThatLeavesABodyIsAFatalStop) {
  EXPECT_DEATH(run_a_body_that_throws(), "An exception left a scheduler loop: escaped");
}

using krel::internal::context_stack;
using krel::internal::stack_cache;

TEST(StackPool, StacksAreAlignedAsLargeAsPromisedAndReused) {
  stack_cache cache;
  context_stack* first = krel::internal::take_stack(cache);
  EXPECT_GE(first->size(), krel::internal::context_stack_size);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first->top()) % 16, 0u);
  krel::internal::give_back_stack(cache, first);
  EXPECT_EQ(krel::internal::take_stack(cache), first);
  // Through the pool when the cache is flushed.
  krel::internal::give_back_stack(cache, first);
  krel::internal::flush_stack_cache(cache);
  EXPECT_EQ(cache.count, 0u);
  stack_cache other;
  context_stack* taken = krel::internal::take_stack(other);
  EXPECT_EQ(taken, first);
  krel::internal::give_back_stack(other, taken);
  krel::internal::flush_stack_cache(other);
  krel::internal::release_pooled_stacks();
}

TEST(StackPoolDeathTest, ABodyThatOverrunsItsStackFaultsOnTheGuardPage) {
  stack_cache cache;
  context_stack* stack = krel::internal::take_stack(cache);
  EXPECT_DEATH(static_cast<volatile char*>(stack->bottom())[-1] = 1, "");
  krel::internal::give_back_stack(cache, stack);
  krel::internal::flush_stack_cache(cache);
}

#if !defined(KREL_ADDRESS_SANITIZER) && !defined(KREL_THREAD_SANITIZER)
long most_mappings_allowed() {
  std::ifstream limit("/proc/sys/vm/max_map_count");
  long most = -1;
  limit >> most;
  return most;
}

// Single pages of alternating protection, so that no two merge, until the process may map no more
// (a limit on address space would not do: emulators keep it for themselves).
void take_a_stack_once_nothing_more_can_be_mapped() {
  krel::internal::release_pooled_stacks();
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  for (int protection = PROT_READ;
       mmap(nullptr, page, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED;
       protection ^= PROT_READ) {
  }
  stack_cache cache;
  krel::internal::take_stack(cache);
}

// Sanitizers map memory of their own as they go, so they would stop first.
TEST(StackPoolDeathTest, RunningOutOfMappingsIsAFatalStopWithAMessage) {
  // An emulator maps memory for itself whenever the program runs on, so it fails before the pool.
  if (!krel_test::emulator_command().empty()) GTEST_SKIP() << "the emulator needs mappings of its own";
  const long most = most_mappings_allowed();
  if (most <= 0 || most > 1000000) GTEST_SKIP() << "the kernel allows " << most << " mappings";
  EXPECT_DEATH(take_a_stack_once_nothing_more_can_be_mapped(),
               "Could not map a stack of [0-9]+ bytes for a scheduler loop while a task waits");
}
#endif

}  // namespace
