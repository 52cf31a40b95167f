// Storage keys: where each scope's values live for the calling task, and their destruction.

#include <krel/internal/storage/storage_key.hh>
#include <krel/internal/storage/storage_map.hh>

#include "lib/internal/scheduler/scheduler.hh"

#include <krel/internal/task/task.hh>
#include <krel/internal/util/tls.hh>
#include <krel/internal/util/tlsptr.hh>

#include <atomic>
#include <new>

namespace krel::internal {

namespace storage_map {

void destroy_storage(storage_vector*& values) {
  if (values == nullptr) return;
  for (const task_storage_item& item : *values)
    if (item.value != nullptr && item.destructor != nullptr) item.destructor(item.value);
  delete values;
  values = nullptr;
}

}  // namespace storage_map

namespace {

using storage_map::storage_vector;
using storage_map::task_storage_item;

// The scheduler-local or thread-local values of a thread whose task has no scheduler; freed, with
// its values' destructors run, when the thread ends.
struct fallback_box {
  storage_vector* values = nullptr;
  ~fallback_box() { storage_map::destroy_storage(values); }
};

// Made before the runtime starts, and deleted after it has stopped (when the pools' threads have
// ended and their boxes have been destroyed): a priority runs them ahead of the runtime's own
// static initialiser and its destructor after.
__attribute__((init_priority(200))) tlsptr<fallback_box> g_scheduler_fallback_key;
__attribute__((init_priority(200))) tlsptr<fallback_box> g_thread_fallback_key;

// One counter per scope; relaxed: only the uniqueness of the ids matters.
std::atomic<std::uint64_t> g_scheduler_key_count{0};
std::atomic<std::uint64_t> g_task_key_count{0};
std::atomic<std::uint64_t> g_thread_key_count{0};

enum class scope { per_scheduler, per_task, per_device_thread };

int create_key(std::atomic<std::uint64_t>& count, storage_key* key, void (*destructor)(void*)) {
  key->id = count.fetch_add(1, std::memory_order_relaxed);
  key->destructor = destructor;
  return 0;
}

// The pointer that holds the calling task's vector for the scope; null when it lies in a fallback
// box that does not exist and `make_box` is false.
storage_vector** find_vector(scope which, task& running, bool make_box) {
  if (which == scope::per_task) return &running.task_storage();
  if (scheduler* const s = running.owner()) {
    if (which == scope::per_scheduler) return &s->scheduler_storage();
    return &s->get_device_thread()->thread_storage();
  }
  tlsptr<fallback_box>& key = which == scope::per_scheduler ? g_scheduler_fallback_key : g_thread_fallback_key;
  fallback_box* box = key.get();
  if (box == nullptr) {
    if (!make_box) return nullptr;
    key = new fallback_box();
    box = key.get();
  }
  return &box->values;
}

void* get_value(scope which, storage_key key) {
  task* const running = tls::get_info()->current_task;
  if (running == nullptr) return nullptr;
  storage_vector** holder = find_vector(which, *running, false);
  if (holder == nullptr || *holder == nullptr || key.id >= (*holder)->size()) return nullptr;
  return (**holder)[key.id].value;
}

int set_value(scope which, storage_key key, const void* value) {
  task* const running = tls::get_info()->current_task;
  if (running == nullptr) return 1;
  // A hand-made key may carry any id: one whose entry count does not fit is refused like an
  // allocation that fails, rather than wrapping round to a short vector.
  if (key.id >= storage_vector().max_size()) throw std::bad_alloc();
  storage_vector*& values = *find_vector(which, *running, true);
  constexpr task_storage_item empty{nullptr, nullptr};
  if (values == nullptr) {
    values = new storage_vector(key.id + 1, empty);
  } else if (values->size() < key.id + 1) {
    values->resize(key.id + 1, empty);
  }
  // A value stored before under the key is overwritten; its destructor is not called.
  (*values)[key.id] = task_storage_item{const_cast<void*>(value), key.destructor};
  return 0;
}

}  // namespace

int sls_key_create(storage_key* key, void (*destructor)(void*)) {
  return create_key(g_scheduler_key_count, key, destructor);
}
void* sls_get_specific(storage_key key) { return get_value(scope::per_scheduler, key); }
int sls_set_specific(storage_key key, const void* value) { return set_value(scope::per_scheduler, key, value); }

int task_key_create(storage_key* key, void (*destructor)(void*)) { return create_key(g_task_key_count, key, destructor); }
void* task_get_specific(storage_key key) { return get_value(scope::per_task, key); }
int task_set_specific(storage_key key, const void* value) { return set_value(scope::per_task, key, value); }

int tls_key_create(storage_key* key, void (*destructor)(void*)) {
  return create_key(g_thread_key_count, key, destructor);
}
void* tls_get_specific(storage_key key) { return get_value(scope::per_device_thread, key); }
int tls_set_specific(storage_key key, const void* value) { return set_value(scope::per_device_thread, key, value); }

}  // namespace krel::internal
