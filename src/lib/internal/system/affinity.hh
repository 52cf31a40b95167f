#pragma once

// Core affinity: the core masks of the clusters, the settings holder that applies them to the
// device pools' workers and to the main thread, and the cluster that task placement reads.
//
//   std::lock_guard<std::recursive_mutex> hold(affinity::settings_mutex());
//   if (affinity::actions* holder = affinity::get_affinity_instance())
//     holder->set(krel::affinity::big_cores_exclusive);
//   affinity::task_type chosen = affinity::get_current_task_type();   // {1, 1}, without a lock
//
// Locks: the settings mutex (recursive), then a device pool's mutex, then a pool thread's own
// mutex, then (inside pause() and resume()) the device thread's pause mutex.

#include <krel/affinity.hh>

#include <cstdint>
#include <mutex>
#include <vector>

namespace krel::internal::affinity {

using settings = krel::affinity::settings;
using core_set = krel::affinity::cores;

// One bit per core, core i in bit i: affinity reaches the first 64 cores.
using core_mask = unsigned long;

inline void cpu_set(core_mask& mask, unsigned core) { mask |= core_mask{1} << core; }
inline void cpu_reset(core_mask& mask, unsigned core) { mask &= ~(core_mask{1} << core); }
inline void cpu_set_all(core_mask& mask) { mask = ~core_mask{0}; }
inline void cpu_reset_all(core_mask& mask) { mask = 0; }

// The cluster that placement sends plain tasks to (a task domain), and whether the choice is
// exclusive.
struct task_type {
  std::uint32_t domain;
  std::uint32_t mode;
};

// Start-up, after the device pools have started their workers, and shut-down. Both take the
// settings mutex: a call that holds it works with the holder, or finds none.
void init();
void terminate();

// Guards the affinity state, from init() to terminate(), and the holder's settings. Every entry
// point holds it for its whole call, so that terminate() cannot free what a call uses. Recursive:
// a big.LITTLE set() resets the old settings first. Made on first use; it outlives shut-down, so a
// call after shut-down finds it and no holder.
std::recursive_mutex& settings_mutex();
void set(const settings& chosen);
// Written under the actions mutex, read by anyone without a lock.
task_type get_current_task_type();

// Every operation runs under settings_mutex().
class actions {
 public:
  explicit actions(std::int32_t main_thread_id) : m_main_thread_id(main_thread_id) {}
  actions(const actions&) = delete;
  actions& operator=(const actions&) = delete;
  virtual ~actions();
  virtual void set(const settings& chosen) = 0;
  virtual void reset() = 0;
  settings current() const { return m_settings; }

 protected:
  settings m_settings = krel::affinity::all_cores;  // guarded by settings_mutex()
  const std::int32_t m_main_thread_id;
};

class actions_unsupported final : public actions {
 public:
  using actions::actions;
  void set(const settings&) override {}
  void reset() override {}
};

// One cluster: big and little mean all cores; only pinning binds anything.
class actions_homogeneous final : public actions {
 public:
  using actions::actions;
  void set(const settings& chosen) override;
  void reset() override;

 private:
  void unpin();
};

// big.LITTLE: the main thread follows the chosen cluster, and an exclusive choice pauses the other
// cluster's workers.
class actions_heterogeneous final : public actions {
 public:
  using actions::actions;
  void set(const settings& chosen) override;
  void reset() override;
};

// The holder, made on the first call after init(); null before init() and after terminate(). The
// caller holds settings_mutex() for as long as it uses the holder.
actions* get_affinity_instance();
bool is_affinity_supported();

// sched_setaffinity / sched_getaffinity on one 64-bit mask; thread id 0 is the caller. 0 or -1.
int set_thread_affinity(core_mask mask, int tid);
int get_thread_affinity(core_mask* mask, int tid);

// For cores all, big or little; anything else throws fatal_exception.
core_mask get_cluster_mask(core_set cores);
std::vector<core_mask> get_affinity_masks_pinned(core_set cores);
core_mask get_all_cpu_affinity_mask();
int get_main_thread_pid();

// The settings, with the calling thread's running task's big or little attribute in place of the
// cores unless the settings are exclusive.
settings get_non_local_affinity_settings();

}  // namespace krel::internal::affinity
