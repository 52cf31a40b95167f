#pragma once

// The per-thread record: which task a thread runs, what kind of thread it is, the task domain it
// serves and the id that chooses its task-memory pool. Records are made on a thread's first use:
//
//   krel::internal::tls::info* self = krel::internal::tls::get_info();
//   if (self->kind == krel::internal::tls::thread_kind::runtime) ...

#include <krel/internal/util/export.hh>
#include <krel/internal/util/thread_id.hh>
#include <krel/internal/util/tlsptr.hh>

#include <atomic>
#include <cstdint>
#include <pthread.h>

namespace krel::internal {

class task;

namespace tls {

namespace thread_kind {
constexpr std::uint32_t foreign = 0;  // an application thread
constexpr std::uint32_t main = 1;     // the thread that loaded the library
constexpr std::uint32_t runtime = 2;  // a thread of the runtime's pools
}  // namespace thread_kind

// Read and written by its own thread only; other threads may keep its address while it lives.
struct KREL_API info {
  task* current_task = nullptr;
  pthread_t thread_id{};
  std::uint32_t kind = thread_kind::foreign;
  std::uint32_t domain = 0;
  std::uint64_t allocator_id = 0;

  // Makes this the main thread's record; there is only ever one.
  void set_main_thread();
  void set_krel_thread() { kind = thread_kind::runtime; }

  static std::uint64_t get_next_allocator_id();
};

// Written by start-up and shut-down, read by every record lookup; null outside their span.
extern KREL_API std::atomic<tlsptr<info>*> g_tls_info;

// Creates the key; returns the creation result.
KREL_API int init_tls_info();

// Creates the calling thread's record. Outside the key's lifetime every thread shares one detached
// record (foreign, no task, an allocator id that owns no pool) instead.
KREL_API info* init();

// Deletes the key; records must not be used afterwards.
KREL_API void shutdown_tls_info();

// The calling thread's record, created when absent.
inline info* get_info() {
  if (const tlsptr<info>* key = g_tls_info.load(std::memory_order_acquire))
    if (info* record = key->get()) return record;
  return init();
}

}  // namespace tls
}  // namespace krel::internal
