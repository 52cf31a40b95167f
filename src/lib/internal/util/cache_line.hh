#pragma once

#include <cstddef>

namespace krel::internal {

// Fields written by different threads are kept this far apart so that a write by one does not take
// the line away from the others (64 bytes on the x86_64 and 64-bit Arm cores the library runs on).
constexpr std::size_t cache_line_size = 64;

}  // namespace krel::internal
