// This build keeps no unlaunched-task cache: a group reaches its unlaunched tasks when they run
// (task::join_group), so there is nothing to make or to free.

#include "lib/internal/task/unlaunched_task_cache.hh"

namespace krel::internal::unlaunched_task_cache {

void init_utcache() {}
void shutdown_utcache() {}

}  // namespace krel::internal::unlaunched_task_cache
