// This build has no restricted loops: nothing posts work tokens, so a queue entry of 1024 or less
// is never a task and can only be a corrupted entry.

#include "lib/internal/patterns/restricted_pfor_executor.hh"

#include <krel/internal/util/diagnostics.hh>

namespace krel::internal {

void restricted_pfor_executor::init() {}
void restricted_pfor_executor::shutdown() {}

void restricted_pfor_executor::execute(std::uint64_t token) {
  KREL_FATAL("Work token %llu taken from a queue, but no restricted loop posts tokens",
             static_cast<unsigned long long>(token));
}

}  // namespace krel::internal
