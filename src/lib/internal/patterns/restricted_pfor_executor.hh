#pragma once

// The restricted loop executor as the scheduler loop, start-up and shut-down see it: queue entries
// from 1 to 1024 are its work tokens.

#include <cstdint>

namespace krel::internal {

struct restricted_pfor_executor {
  static constexpr std::uint64_t max_token = 1024;

  static void init();
  static void shutdown();
  // A worker took the token from a queue.
  static void execute(std::uint64_t token);
};

}  // namespace krel::internal
