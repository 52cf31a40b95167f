#pragma once

// Where the runtime's workers run: on all cores, on the big or on the little cluster of a
// big.LITTLE processor, each worker free or pinned to one core. With mode 1 (exclusive) the workers
// of the other cluster are paused until the settings change again.
//
//   krel::affinity::set(krel::affinity::big_cores_exclusive);   // little-core workers pause
//   run_latency_critical_work();
//   krel::affinity::reset();                                    // every worker on every core again
//
//   krel::affinity::set({krel::affinity::cores::all, true, 0});  // each worker on a core of its own
//   krel::affinity::settings now = krel::affinity::get();
//
// On a processor that is not big.LITTLE, big and little mean all cores, and only pinning changes
// anything.

#include <krel/internal/util/cxx17.hh>

#include <krel/internal/util/export.hh>

#include <cstdint>

namespace krel::affinity {

enum class cores : std::uint32_t { all = 0, big = 1, little = 2 };

struct settings {
  ::krel::affinity::cores cores;
  bool pin;            // each worker bound to a single core
  std::uint32_t mode;  // 1: exclusive, the other cluster's workers are paused
};

constexpr bool operator==(const settings& a, const settings& b) {
  return a.cores == b.cores && a.pin == b.pin && a.mode == b.mode;
}
constexpr bool operator!=(const settings& a, const settings& b) { return !(a == b); }

constexpr settings all_cores{cores::all, false, 0};
constexpr settings all_cores_exclusive{cores::all, false, 1};
constexpr settings all_cores_pinned{cores::all, true, 0};
constexpr settings all_cores_pinned_exclusive{cores::all, true, 1};
constexpr settings big_cores{cores::big, false, 0};
constexpr settings big_cores_exclusive{cores::big, false, 1};
constexpr settings big_cores_pinned{cores::big, true, 0};
constexpr settings big_cores_pinned_exclusive{cores::big, true, 1};
constexpr settings little_cores{cores::little, false, 0};
constexpr settings little_cores_exclusive{cores::little, false, 1};
constexpr settings little_cores_pinned{cores::little, true, 0};
constexpr settings little_cores_pinned_exclusive{cores::little, true, 1};

// Applies the settings to the workers and to the thread that started the runtime.
KREL_API void set(const settings& chosen);
// Back to all cores, unpinned, nothing paused.
KREL_API void reset();
// The current settings (as the processor allows them: big and little read as all cores where the
// processor has one cluster).
KREL_API settings get();

}  // namespace krel::affinity
