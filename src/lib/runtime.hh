#pragma once

// Start-up's view of the machine.

#include <cstddef>

namespace krel::internal {

// The number of processor cores, from "/sys/devices/system/cpu/present".
std::size_t find_number_of_cpu_cores();

// The same from the given file: the number after the first '-' of its first line plus one ("0-7"
// gives 8, "0" gives 1); the online processor count when the file cannot be read.
std::size_t count_cores_in(const char* present_path);

}  // namespace krel::internal
