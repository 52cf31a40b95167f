#pragma once

// Start-up's view of the machine and of the process.

#include <cstddef>

namespace krel::internal {

// The number of processor cores, from "/sys/devices/system/cpu/present".
std::size_t find_number_of_cpu_cores();

// The same from the given file: the number after the first '-' of its first line plus one ("0-7"
// gives 8, "0" gives 1); the online processor count when the file cannot be read.
std::size_t count_cores_in(const char* present_path);

// Whether the calling process is a child that a fork without exec made from the process that
// started the runtime: it has none of the runtime's threads.
bool in_child_made_by_fork();

}  // namespace krel::internal
