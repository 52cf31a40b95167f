#pragma once

// Which board the runtime runs on: the maker's chips that power control supports, the big.LITTLE
// ones among them, and where the big cores are.
//
//   if (power::is_big_little_cpu_config()) {
//     auto [first, last] = power::get_big_cores_indexes();   // all-ones until discovery found them
//   }

#include <cstddef>
#include <cstdint>
#include <utility>

namespace krel::internal {

// Whether discovery found a big and a little cluster; set by power start-up, read by start-up,
// task placement and core affinity.
extern bool g_is_big_little_soc;

namespace power {

// Computed at the first call and kept for the life of the process.
bool is_valid_soc();
bool is_orvo_6142_soc();
bool is_big_little_cpu_config();

// g_num_cores, or on big.LITTLE the number of cores of the big cluster.
std::size_t max_cpu_cores();
// The first and last index of the big cores; all-ones when unknown or not big.LITTLE.
std::pair<std::uint64_t, std::uint64_t> get_big_cores_indexes();
// Whether the calling thread runs on a big core now.
bool is_this_big_core();
// Power start-up records the big cluster it found.
void set_big_cores_indexes(std::uint64_t first, std::uint64_t last);

// The same questions, answered afresh from the system's files and properties each time.
namespace board {
bool supported_chip();
bool orvo_6142_chip();
bool big_little_chip();
}  // namespace board

}  // namespace power
}  // namespace krel::internal
