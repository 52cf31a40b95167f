// This build has neither topology discovery nor a performance-lock client: the processor counts as
// one cluster of equal cores, as on a plain Linux machine, and frequency requests have no client
// to go to.

#include "lib/internal/system/power.hh"

namespace krel::internal {

bool g_is_big_little_soc = false;

namespace power {

void init() {}
void terminate() {}

bool is_big_little_cpu_config() { return false; }

std::pair<std::uint64_t, std::uint64_t> get_big_cores_indexes() { return {~std::uint64_t{0}, ~std::uint64_t{0}}; }

}  // namespace power
}  // namespace krel::internal
