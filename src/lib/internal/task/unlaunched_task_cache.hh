#pragma once

// A group keeps no list of its tasks: queued and running tasks learn of a canceled group when they
// look at it. A task that joined a group before its launch is in no queue, so the group reaches it
// through this process-wide registry instead. It holds no task references.

#include <cstddef>
#include <string>

namespace krel::internal {

class group;
class task;

class unlaunched_task_cache {
 public:
  // Made by start-up and freed by shut-down; outside that span the operations find no cache and
  // insert refuses nothing (the task is counted in its group directly).
  static void init_utcache();
  static void shutdown_utcache();
  static bool exists();

  // Puts the unlaunched task into the group and into the cache; false, with nothing changed, when
  // the group counts as canceled. The caller holds t's lock bit.
  static bool insert(task* t, group* g);
  // Takes t out; the caller clears nothing (bit 58 is the caller's).
  static void remove(task* t);
  // Cancels every cached task of the group.
  static void cancel_tasks_from_group(group* g);
  static std::size_t get_size();
  static std::string to_string();
};

}  // namespace krel::internal
