#pragma once

// An OS thread on a stack that its owner maps, and unmaps once it has joined the thread.
//
//   own_stack_thread thread(&run, &record);   // run(&record) on a new thread
//   thread.join();                             // or the destruction joins it
//
// The C library hands the unused part of a stack that it mapped itself back to the kernel when
// the thread ends (madvise), and while other threads of the process run that makes the kernel
// flush the TLB of every core the process runs on. At exit, with a worker per core ending at once,
// those flushes took more time than all the rest of start-up and shut-down together. A thread on
// a stack of its own ends without them. The stack has the size and the guard that the process's
// default thread attributes give, as a std::thread gets them.

#include <cstddef>
#include <pthread.h>

namespace krel::internal {

class own_stack_thread {
 public:
  // Throws std::system_error, as std::thread does, when no stack or no thread can be made.
  own_stack_thread(void (*entry)(void*), void* argument);
  own_stack_thread(const own_stack_thread&) = delete;
  own_stack_thread& operator=(const own_stack_thread&) = delete;
  ~own_stack_thread();

  void join();

 private:
  static void* start(void* self);

  void (*const m_entry)(void*);
  void* const m_argument;
  void* m_mapping = nullptr;  // the guard at its low end, then the stack
  std::size_t m_mapping_size = 0;
  pthread_t m_handle{};
  bool m_joined = false;  // the owner's only
};

}  // namespace krel::internal
