// This build does not set core masks: every worker may run on every core, and settings (also
// those of KREL_THREAD_PINNING) are accepted without effect.

#include "lib/internal/system/affinity.hh"

namespace krel::internal::affinity {

void init() {}
void terminate() {}
void set(const settings&) {}
task_type get_current_task_type() { return {0, 0}; }

}  // namespace krel::internal::affinity
