#pragma once

// The unlaunched-task cache as start-up and shut-down see it.

namespace krel::internal::unlaunched_task_cache {

void init_utcache();
void shutdown_utcache();

}  // namespace krel::internal::unlaunched_task_cache
