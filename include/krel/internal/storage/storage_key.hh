#pragma once

// Storage keys: values that tasks keep under keys, in three scopes, always on behalf of the task
// that the calling thread runs.
//
//   scheduler-local (sls_):  one value per key for the scheduler that runs the calling task;
//   task-local (task_):      one value per key for the calling task;
//   thread-local (tls_):     one value per key for the device thread that the calling task runs on,
//                            so the value stays with the worker even when a wait moves the task's
//                            scheduler to another operating-system thread.
//
// A task that runs on a thread without a scheduler (a blocking task) keeps its scheduler-local and
// thread-local values per thread instead. A thread that runs no task can neither read nor store.
//
//   krel::internal::storage_key buffer_key;
//   krel::internal::tls_key_create(&buffer_key, [](void* p) { delete static_cast<scratch*>(p); });
//   // inside a task:
//   auto* mine = static_cast<scratch*>(krel::internal::tls_get_specific(buffer_key));
//   if (mine == nullptr) krel::internal::tls_set_specific(buffer_key, mine = new scratch());
//
// Keys live for the process: ids are never reused. Storing over a value does not destroy it; the
// owner's end destroys the values it holds then (a scheduler, a device thread, a task, a thread).

#include <krel/internal/util/export.hh>

#include <cstdint>

namespace krel::internal {

struct storage_key {
  std::uint64_t id;              // index into the scope's storage vectors
  void (*destructor)(void*);     // may be null
};

// Each create gives the key the scope's next id and the destructor, and returns 0. Each get returns
// the value stored under the key, or null (no task, nothing stored). Each set stores the value with
// the key's destructor and returns 0, or 1 when the calling thread runs no task.
KREL_API int sls_key_create(storage_key* key, void (*destructor)(void*));
KREL_API void* sls_get_specific(storage_key key);
KREL_API int sls_set_specific(storage_key key, const void* value);

KREL_API int task_key_create(storage_key* key, void (*destructor)(void*));
KREL_API void* task_get_specific(storage_key key);
KREL_API int task_set_specific(storage_key key, const void* value);

KREL_API int tls_key_create(storage_key* key, void (*destructor)(void*));
KREL_API void* tls_get_specific(storage_key key);
KREL_API int tls_set_specific(storage_key key, const void* value);

}  // namespace krel::internal
