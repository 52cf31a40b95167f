#include "lib/internal/task/unlaunched_task_cache.hh"

#include <krel/events.hh>
#include <krel/internal/task/group.hh>
#include <krel/internal/task/task.hh>

#include <atomic>
#include <mutex>
#include <set>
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
// leaves the cache by itself).
bool try_ref(task* t) {
  std::uint64_t word = t->state().load();
  while (task_state::references(word) != 0) {
    if (t->state().compare_exchange(word, word + 1)) return true;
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
  t->state().fetch_or(task_state::in_cache);
  g->inc_task_counter();
  t->set_group_locked(g);
  home.tasks.insert(t);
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
// takes the bucket mutex under the task's lock bit.
void unlaunched_task_cache::cancel_tasks_from_group(group* g) {
  cache* registry = g_cache.load(std::memory_order_acquire);
  if (registry == nullptr) return;
  std::vector<task*> canceled;
  for (bucket& b : registry->buckets) {
    std::lock_guard<std::mutex> hold(b.mutex);
    for (auto it = b.tasks.begin(); it != b.tasks.end();) {
      task* cached = *it;
      const group* joined = cached->get_group();
      if (joined == nullptr || (joined != g && !joined->lies_below(g))) {
        ++it;
        continue;
      }
      it = b.tasks.erase(it);
      cached->state().fetch_and(~task_state::in_cache);
      if (try_ref(cached)) canceled.push_back(cached);
    }
  }
  for (task* t : canceled) {
    t->state().lock();
    t->cancel_unlocked();
    t->state().unlock();
    t->unref();
  }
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

std::string unlaunched_task_cache::to_string() {
  cache* registry = g_cache.load(std::memory_order_acquire);
  std::string text;
  if (registry == nullptr) return text;
  for (bucket& b : registry->buckets) {
    std::lock_guard<std::mutex> hold(b.mutex);
    for (task* t : b.tasks) text += t->to_string() + " \n";
  }
  return text;
}

}  // namespace krel::internal
