// Power modes and goal regulation over the frequency domains. Every operation holds the power mutex
// for its whole run (set_goal takes it after its normal-mode request), so that the domains, which
// have no lock of their own, see one caller at a time.

#include "lib/internal/system/platform.hh"
#include "lib/internal/system/power.hh"

#include <krel/internal/util/diagnostics.hh>
#include <krel/power.hh>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

namespace krel::power {

namespace {

namespace ip = krel::internal::power;
using ip::freq_limit;
using krel::device_type;

// The regulator's state; guarded by the power mutex.
struct goal_state {
  bool active = false;
  float goal = 0;
  float tolerance = 0;  // accepted relative error
  float integral = 0;
  float previous_error = 0;
  std::uint64_t last_step_ns = 0;
  std::int64_t cap_index = -1;
  std::int64_t floor_index = -1;  // 0 while a goal runs without a floor request
};
goal_state g_goal;

// The efficient mode's indexes, each fixed at the first request that needs it; guarded by the
// power mutex. A floor below index 0 (too few frequencies) is not requested.
struct efficient_indexes {
  std::int64_t cap;
  std::int64_t floor;
};
std::optional<efficient_indexes> g_efficient_cpu;
std::optional<efficient_indexes> g_efficient_gpu;

using power_lock = std::lock_guard<std::mutex>;

std::int64_t max_index(device_type device) { return static_cast<std::int64_t>(ip::max_freq_index(device)); }
std::int64_t median_index(device_type device) { return static_cast<std::int64_t>(ip::median_freq_index(device)); }

// What the frequency layer receives: the count truncated to a signed 32-bit value.
std::size_t truncated(const std::chrono::milliseconds& duration) {
  return static_cast<std::size_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(duration.count())));
}

// Ends an active goal, releasing every request of both devices.
void end_goal() {
  g_goal.active = false;
  ip::release_all();
  g_goal.cap_index = -1;
  g_goal.floor_index = -1;
  g_goal.integral = 0;
  g_goal.previous_error = 0;
  g_goal.last_step_ns = 0;
}

// Runs a mode's action for each chosen device that has frequencies.
template <typename CpuAction, typename GpuAction>
void request(const device_set& devices, CpuAction cpu_action, GpuAction gpu_action) {
  power_lock hold(ip::power_mutex());
  if (devices.cpu && ip::max_freq_index(device_type::cpu) != 0) {
    if (g_goal.active) end_goal();
    cpu_action();
  }
  if (devices.gpu && ip::max_freq_index(device_type::gpu) != 0) gpu_action();
}

void request_floor(std::int64_t index, std::size_t duration, device_type device) {
  if (index >= 0) ip::request_freqs(static_cast<std::size_t>(index), freq_limit::floor, duration, device);
}

void request_cap(std::int64_t index, std::size_t duration, device_type device) {
  ip::request_freqs(static_cast<std::size_t>(index), freq_limit::cap, duration, device);
}

// The indexes of a window's percentages of the device's range, rounded half away from zero.
std::pair<std::size_t, std::size_t> window_indexes(const mode::window& chosen, device_type device) {
  const std::uint64_t highest = ip::max_freq_index(device);
  if (!(chosen.min <= 100 && chosen.min <= chosen.max && chosen.max <= 100)) return {0, highest - 1};
  const auto index_of = [highest](std::uint64_t percent) {
    const auto nearest = static_cast<std::uint64_t>(std::round(static_cast<double>((highest + 1) * percent) / 100.0));
    return static_cast<std::size_t>(std::min(nearest, highest));
  };
  return {index_of(chosen.min), index_of(chosen.max)};
}

std::uint64_t now_ns() { return krel::internal::platform::monotonic_now_ns(); }

// One regulation step of `step` index positions (positive: faster).
void step_frequencies(std::int32_t step) {
  const std::uint64_t highest = ip::max_freq_index(device_type::cpu);
  if (step > 0) {
    const auto cap = static_cast<std::uint64_t>(g_goal.cap_index);
    const auto floor = static_cast<std::uint64_t>(g_goal.floor_index);
    if (cap == highest - 1) {
      // The floor rises only while the cap is at its top, and stays three below the highest index.
      if (highest < 3 || floor >= highest - 3) return;
      const std::uint64_t raised = std::min(floor + static_cast<std::uint64_t>(step), highest - 3);
      if (raised != floor) {
        ip::request_freqs(raised, freq_limit::floor, 0, device_type::cpu);
        g_goal.floor_index = static_cast<std::int64_t>(raised);
      }
      return;
    }
    const std::uint64_t raised = std::min(cap + static_cast<std::uint64_t>(step), highest - 1);
    if (raised != cap) {
      ip::request_freqs(raised, freq_limit::cap, 0, device_type::cpu);
      g_goal.cap_index = static_cast<std::int64_t>(raised);
    }
    return;
  }
  if (g_goal.floor_index != 0) {
    g_goal.floor_index = 0;
    ip::release_freqs(freq_limit::floor, device_type::cpu);
  }
  const auto lowered = static_cast<std::int32_t>(g_goal.cap_index + step);
  const std::int64_t cap = lowered > 0 ? lowered : 1;
  if (cap != g_goal.cap_index) {
    ip::request_freqs(static_cast<std::size_t>(cap), freq_limit::cap, 0, device_type::cpu);
    g_goal.cap_index = cap;
  }
}

}  // namespace

bool is_supported() { return ip::is_supported(); }

void request_mode(const mode::normal_t&, const device_set& devices) {
  request(devices, [] { ip::release_all(device_type::cpu); }, [] { ip::release_all(device_type::gpu); });
}

void request_mode(const mode::efficient_t&, const std::chrono::milliseconds& duration, const device_set& devices) {
  const std::size_t d = truncated(duration);
  request(
      devices,
      [d] {
        if (!g_efficient_cpu) {
          const std::int64_t cap = max_index(device_type::cpu) - 1;
          g_efficient_cpu = efficient_indexes{cap, cap - 2};
        }
        ip::request_min_cores_and_freqs(ip::max_cpu_cores(), static_cast<std::size_t>(g_efficient_cpu->cap),
                                        freq_limit::cap, d);
        request_floor(g_efficient_cpu->floor, d, device_type::cpu);
      },
      [d] {
        if (!g_efficient_gpu) {
          const std::int64_t cap = max_index(device_type::gpu) - 1;
          g_efficient_gpu = efficient_indexes{cap, cap - 1};
        }
        request_cap(g_efficient_gpu->cap, d, device_type::gpu);
        request_floor(g_efficient_gpu->floor, d, device_type::gpu);
      });
}

void request_mode(const mode::saver_t&, const std::chrono::milliseconds& duration, const device_set& devices) {
  const std::size_t d = truncated(duration);
  request(
      devices,
      [d] {
        ip::request_min_cores_and_freqs(ip::max_cpu_cores() / 2, ip::median_freq_index(device_type::cpu),
                                        freq_limit::cap, d);
      },
      [d] { request_cap(median_index(device_type::gpu), d, device_type::gpu); });
}

void request_mode(const mode::window& chosen, const std::chrono::milliseconds& duration, const device_set& devices) {
  const std::size_t d = truncated(duration);
  request(
      devices,
      [&chosen, d] {
        const auto [low, high] = window_indexes(chosen, device_type::cpu);
        ip::request_min_cores_and_freqs(ip::max_cpu_cores(), high, freq_limit::cap, d);
        ip::request_freqs(low, freq_limit::floor, d, device_type::cpu);
      },
      [&chosen, d] {
        const auto [low, high] = window_indexes(chosen, device_type::gpu);
        ip::request_freqs(high, freq_limit::cap, d, device_type::gpu);
        ip::request_freqs(low, freq_limit::floor, d, device_type::gpu);
      });
}

void request_mode(const mode::perf_burst_t&, const std::chrono::milliseconds& duration, const device_set& devices) {
  // A burst lasts at most three seconds; 0 (no limit) means three seconds too.
  const auto requested = static_cast<std::int32_t>(duration.count());
  const std::int32_t burst = requested == 0 || requested > 3000 ? 3000 : requested;
  const auto d = static_cast<std::size_t>(static_cast<std::int64_t>(burst));
  request(
      devices,
      [d] { ip::request_min_cores_and_freqs(ip::max_cpu_cores(), ip::max_freq_index(device_type::cpu), freq_limit::floor, d); },
      [d] { ip::request_freqs(ip::max_freq_index(device_type::gpu), freq_limit::floor, d, device_type::gpu); });
}

void set_goal(float goal, float tolerance, const device_set& devices) {
  if (!devices.cpu || ip::max_freq_index(device_type::cpu) == 0) return;
  device_set cpu_only;
  cpu_only.cpu = true;
  request_mode(mode::normal, cpu_only);
  power_lock hold(ip::power_mutex());
  if (g_goal.active) return;
  if (tolerance < 0) {
    KREL_FATAL_AT("src/lib/powercontrol", 297, "set_goal", "Invalid error for regulation: %1.4f",
                  static_cast<double>(tolerance));
  }
  g_goal.active = true;
  g_goal.tolerance = tolerance;
  ip::request_min_cores(ip::max_cpu_cores(), 0);
  const std::int64_t median = median_index(device_type::cpu);
  g_goal.cap_index = median >= 2 ? median - 2 : 0;
  request_cap(g_goal.cap_index, 0, device_type::cpu);
  g_goal.floor_index = 0;
  g_goal.integral = 0;
  g_goal.previous_error = 0;
  g_goal.last_step_ns = now_ns();
  g_goal.goal = goal;
}

void clear_goal() {
  power_lock hold(ip::power_mutex());
  if (g_goal.active) end_goal();
}

void regulate(float measured) {
  power_lock hold(ip::power_mutex());
  const std::uint64_t now = now_ns();
  if (ip::max_freq_index(device_type::cpu) == 0) return;
  // Without a goal there is nothing to regulate towards.
  if (!g_goal.active) return;
  const auto dt = static_cast<float>(static_cast<double>(now - g_goal.last_step_ns) / 1e9);
  if (dt < 1.0f) return;
  if (g_goal.tolerance > 0) {
    const float ratio = measured / g_goal.goal;
    if ((ratio < 1 && g_goal.tolerance >= 1 - ratio) || (ratio >= 1 && g_goal.tolerance >= ratio - 1)) return;
  }
  const float error = g_goal.goal - measured;
  const float integral = g_goal.integral + error * dt;
  const double output = static_cast<double>(static_cast<float>(error + 0.1 * integral));
  // A measurement that is no number, or so far off that the integral or the output leave the
  // floats, would poison the integral for good: it is dropped before anything is stored.
  if (!std::isfinite(error) || !std::isfinite(integral) || !std::isfinite(output)) return;
  g_goal.last_step_ns = now;
  g_goal.integral = integral;
  g_goal.previous_error = error;
  // An output beyond 32 bits (a wound-up integral) saturates instead of wrapping.
  constexpr double lowest = std::numeric_limits<std::int32_t>::min();
  constexpr double highest = std::numeric_limits<std::int32_t>::max();
  step_frequencies(static_cast<std::int32_t>(std::clamp(std::ceil(output), lowest, highest)));
}

}  // namespace krel::power

namespace krel::beta::power {

void set_goal(float, float, const tuner&) {}
void clear_goal() {}
void regulate(float) {}

}  // namespace krel::beta::power

namespace krel::internal::legacy {

void request_mode(mode chosen, const std::chrono::milliseconds& duration) {
  device_set cpu_only;
  cpu_only.cpu = true;
  switch (chosen) {
    case mode::normal:
      krel::power::request_mode(krel::power::mode::normal, cpu_only);
      break;
    case mode::efficient:
      krel::power::request_mode(krel::power::mode::efficient, duration, cpu_only);
      break;
    case mode::perf_burst:
      krel::power::request_mode(krel::power::mode::perf_burst, duration, cpu_only);
      break;
    case mode::saver:
      krel::power::request_mode(krel::power::mode::saver, duration, cpu_only);
      break;
  }
}

}  // namespace krel::internal::legacy
