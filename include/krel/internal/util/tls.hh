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

// A thread-local variable of the library in static TLS, which the code reaches with one load from
// the thread pointer instead of a call, where the platform's loader gives static TLS to libraries
// opened late (glibc keeps room for that); Android's refuses such libraries, and its default model
// is fast already.
#if defined(__ANDROID__)
#define KREL_STATIC_TLS
#else
#define KREL_STATIC_TLS __attribute__((tls_model("initial-exec")))
#endif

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

// Forgets the calling thread's record as its thread ends (the key's destructor).
void forget_record(info* ending);
using record_key = tlsptr<info, &forget_record>;

// Written by start-up and shut-down, read by every record lookup; null outside their span.
extern KREL_API std::atomic<record_key*> g_tls_info;

#if defined(KREL_BUILDING_LIBRARY)
// The calling thread's record as the key's slot holds it, or null: set when the record is made,
// cleared when the thread ends; the library's own. The slot's lookup is a library call; this is
// one load. A record is used only while the key exists, so get_info looks at the key first, as
// the slot's lookup would.
extern thread_local info* t_record KREL_STATIC_TLS;

// The slow path of get_info: the record in the key's slot, or a new one.
info* find_or_init();
#endif

// For the library's pool threads: a record that a pool thread borrows from its pool's record of it
// (adopt_record), made and freed by the threads that start and end it, so that the pool thread
// itself allocates and frees nothing for it (a thread's first allocation or free gives it a memory
// arena of its own). Empty outside the key's lifetime.
record_key::loan lend_record();
// Makes the loan the calling thread's record, unless the thread has one already or the loan is
// empty: then get_info's. The loan must outlive the thread.
info* adopt_record(const record_key::loan& borrowed);

// Creates the key; returns the creation result.
KREL_API int init_tls_info();

// Creates the calling thread's record. Outside the key's lifetime every thread shares one detached
// record (foreign, no task, an allocator id that owns no pool) instead.
KREL_API info* init();

// Deletes the key; records must not be used afterwards.
KREL_API void shutdown_tls_info();

// The calling thread's record, created when absent. Programs that include this header look in the
// key's slot; the library reads its copy of the slot first.
inline info* get_info() {
#if defined(KREL_BUILDING_LIBRARY)
  if (g_tls_info.load(std::memory_order_acquire) != nullptr)
    if (info* record = t_record) return record;
  return find_or_init();
#else
  if (const record_key* key = g_tls_info.load(std::memory_order_acquire))
    if (info* record = key->get()) return record;
  return init();
#endif
}

}  // namespace tls
}  // namespace krel::internal
