#pragma once

// Power control and processor topology as start-up, shut-down and task placement see them.

#include <cstdint>
#include <utility>

namespace krel::internal {

// Whether the processor has a big and a little cluster; fixed by power::init.
extern bool g_is_big_little_soc;

namespace power {

// Start-up: the topology and the performance-lock client. Shut-down: closes the client.
void init();
void terminate();

bool is_big_little_cpu_config();
// The first and last index of the big cores, each all-ones when unknown.
std::pair<std::uint64_t, std::uint64_t> get_big_cores_indexes();

}  // namespace power
}  // namespace krel::internal
