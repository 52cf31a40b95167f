#pragma once

// The devices that may ask for a buffer. Only the processor cores are served here; every other
// value ends in the device lookup's refusals (see default_safe_bufferpolicy).

#include <cstdint>

namespace krel::internal {

enum class executor_device : std::uint32_t {
  undefined = 0,
  cpu = 1,
  gpucl = 2,
  gpugl = 3,
  gputexture = 4,
  zentrix = 5,
};

}  // namespace krel::internal
