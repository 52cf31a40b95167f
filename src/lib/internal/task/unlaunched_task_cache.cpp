#include "lib/internal/task/unlaunched_task_cache.hh"

#include <krel/events.hh>
#include <krel/internal/task/group.hh>
#include <krel/internal/task/task.hh>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace krel::internal {

namespace {

struct bucket {
  std::set<task*> tasks;  // guarded by mutex
  std::mutex mutex;
};

constexpr std::size_t bucket_count = 17;

struct cache {
  bucket buckets[bucket_count];
  bucket& of(const task* t) { return buckets[reinterpret_cast<std::uintptr_t>(t) % bucket_count]; }
};

// Written by start-up and shut-down; read by the operations in between.
std::atomic<cache*> g_cache{nullptr};

// Takes a reference unless the last one is already gone (the task is then being disposed of, and
// leaves the cache by itself). Done under the bucket mutex: the event cannot let an exception pass.
bool try_ref(task* t) {
  std::uint64_t word = t->state().load();
  while (task_state::references(word) != 0) {
    if (t->state().compare_exchange(word, word + 1)) {
      log::fire_event_noexcept<krel::events::task_reffed>(t, task_state::references(word) + 1);
      return true;
    }
  }
  return false;
}

}  // namespace

void unlaunched_task_cache::init_utcache() { g_cache.store(new cache(), std::memory_order_release); }

void unlaunched_task_cache::shutdown_utcache() { delete g_cache.exchange(nullptr, std::memory_order_acq_rel); }

bool unlaunched_task_cache::exists() { return g_cache.load(std::memory_order_acquire) != nullptr; }

bool unlaunched_task_cache::insert(task* t, group* g) {
  cache* registry = g_cache.load(std::memory_order_acquire);
  bucket& home = registry->of(t);
  std::lock_guard<std::mutex> hold(home.mutex);
  if (g->is_canceled()) return false;
  // The entry first: it is the one step that may fail, and then nothing has changed.
  home.tasks.insert(t);
  t->state().fetch_or(task_state::in_cache);
  g->inc_task_counter();
  t->set_group_locked(g);
  log::fire_event_noexcept<krel::events::task_joined_unlaunched_cache>(t);
  return true;
}

void unlaunched_task_cache::remove(task* t) {
  cache* registry = g_cache.load(std::memory_order_acquire);
  if (registry == nullptr) return;
  bucket& home = registry->of(t);
  std::lock_guard<std::mutex> hold(home.mutex);
  home.tasks.erase(t);
}

// The tasks are collected under each bucket's mutex, each with a reference of its own, and canceled
// after the mutex is released: a task's lock bit is never taken under a bucket mutex, while joining
// and finishing take the bucket mutex under the task's lock bit.
//
// The reference comes first, while the task is still cached and flagged: a finish or a last
// release that saw the flag waits for this mutex before the task can go. Once the flag is cleared
// they no longer wait, so a task whose reference could not be taken (it is being disposed of)
// keeps both and leaves by itself.
void unlaunched_task_cache::cancel_tasks_from_group(group* g) {
  cache* registry = g_cache.load(std::memory_order_acquire);
  if (registry == nullptr) return;
  struct held_tasks {
    std::vector<task*> tasks;
    ~held_tasks() {
      for (task* t : tasks) t->unref_noexcept();
    }
  } canceled;
  for (bucket& b : registry->buckets) {
    std::lock_guard<std::mutex> hold(b.mutex);
    for (auto it = b.tasks.begin(); it != b.tasks.end();) {
      task* cached = *it;
      const group* joined = cached->get_group();
      if (joined == nullptr || (joined != g && !joined->lies_below(g))) {
        ++it;
        continue;
      }
      // Room for the entry before the reference, so that nothing can fail once it is taken.
      if (canceled.tasks.size() == canceled.tasks.capacity()) canceled.tasks.reserve(2 * canceled.tasks.size() + 8);
      if (!try_ref(cached)) {
        ++it;
        continue;
      }
      canceled.tasks.push_back(cached);
      it = b.tasks.erase(it);
      cached->state().fetch_and(~task_state::in_cache);
    }
  }
  for (task* t : canceled.tasks) t->cancel();
}

std::size_t unlaunched_task_cache::get_size() {
  cache* registry = g_cache.load(std::memory_order_acquire);
  if (registry == nullptr) return 0;
  std::size_t size = 0;
  for (bucket& b : registry->buckets) {
    std::lock_guard<std::mutex> hold(b.mutex);
    size += b.tasks.size();
  }
  return size;
}

// A task's text is read under its lock bit, which may not be waited for under a bucket mutex (its
// holder may be finishing the task and waiting for that mutex). A bucket whose task is locked is
// let go and read again from its start.
std::string unlaunched_task_cache::to_string() {
  cache* registry = g_cache.load(std::memory_order_acquire);
  std::string text;
  if (registry == nullptr) return text;
  for (bucket& b : registry->buckets) {
    for (;;) {
      std::string bucket_text;
      bool complete = true;
      {
        std::lock_guard<std::mutex> hold(b.mutex);
        for (task* t : b.tasks) {
          std::uint64_t word;
          if (!t->state().try_lock(word)) {
            complete = false;
            break;
          }
          const std::lock_guard<task_state> holding_task(t->state(), std::adopt_lock);
          bucket_text += t->describe_locked(word) + " \n";
        }
      }
      if (complete) {
        text += bucket_text;
        break;
      }
      std::this_thread::yield();
    }
  }
  return text;
}

}  // namespace krel::internal
