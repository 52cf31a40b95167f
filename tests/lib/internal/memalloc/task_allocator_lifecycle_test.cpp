// The task allocator's states across one process: not initialised, initialised, shut down. The
// states never go back, so the whole life is one test.

#include <krel/exception.hh>
#include <krel/internal/memalloc/fixed_pool_set.hh>
#include <krel/internal/memalloc/taskallocator.hh>
#include <krel/internal/util/tls.hh>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace {

using krel::internal::task_allocator;
namespace allocatorinternal = krel::internal::allocatorinternal;
namespace tls = krel::internal::tls;

std::string owner_text(void* block) { return allocatorinternal::header_of(block)->owner->to_string(); }

// The text of the fatal_exception that `call` raises, or "" when it returns.
std::string fatal_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const krel::internal::fatal_exception& refused) {
    return refused.what();
  }
  return "";
}

template <typename Body>
void on_thread(std::uint32_t kind, Body body) {
  std::thread([&] {
    tls::get_info()->kind = kind;
    body();
  }).join();
}

TEST(TaskAllocatorLife, StatesAndTheirErrors) {
  ASSERT_EQ(tls::init_tls_info(), 0);
  const std::string not_initialized =
      "src/lib/internal/memalloc/taskallocator: 98 shutdown(): Task allocator was not initialized";
  const std::string already_initialized =
      "src/lib/internal/memalloc/taskallocator: 69 init(): Task allocator was already initialized";
  const std::string shut_down = "src/lib/internal/memalloc/taskallocator: 128 allocate(): KREL has been shutdown already.";

  // Not initialised: every thread uses the heap.
  EXPECT_EQ(fatal_text(task_allocator::shutdown), not_initialized);
  void* made_before_init = nullptr;
  on_thread(tls::thread_kind::runtime, [&] {
    made_before_init = task_allocator::allocate(32);
    EXPECT_EQ(owner_text(made_before_init), "DEFAULT");
  });

  task_allocator::init(3);
  EXPECT_EQ(fatal_text([] { task_allocator::init(3); }), already_initialized);

  void* pooled = nullptr;
  void* freed_at_shutdown = nullptr;
  on_thread(tls::thread_kind::runtime, [&] {
    task_allocator::deallocate(made_before_init);
    pooled = task_allocator::allocate(32);
    freed_at_shutdown = task_allocator::allocate(32);
    EXPECT_NE(owner_text(pooled), "DEFAULT");
  });
  void* heap_of_application = nullptr;
  on_thread(tls::thread_kind::foreign, [&] { heap_of_application = task_allocator::allocate(32); });
  task_allocator::deallocate(pooled);  // a release into another thread's set

  task_allocator::shutdown();
  EXPECT_EQ(fatal_text(task_allocator::shutdown), not_initialized);
  EXPECT_EQ(fatal_text([] { task_allocator::init(3); }), already_initialized);

  // Shut down: allocations are refused on every kind of thread, releases do nothing (the block's
  // pool is gone, so its header must not be read).
  for (std::uint32_t kind : {tls::thread_kind::foreign, tls::thread_kind::main, tls::thread_kind::runtime})
    on_thread(kind, [&] {
      EXPECT_EQ(fatal_text([] { task_allocator::allocate(32); }), shut_down) << kind;
      EXPECT_EQ(fatal_text([] { task_allocator::allocate_heap(32); }), shut_down) << kind;
      task_allocator::deallocate(freed_at_shutdown);
      task_allocator::deallocate(heap_of_application);
    });

  // The heap block was not given back by its release; the test frees it so the leak checker stays quiet.
  std::free(allocatorinternal::header_of(heap_of_application));
}

}  // namespace
