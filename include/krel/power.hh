#pragma once

// Power modes and performance goals for the processor and the GPU, carried out by the platform's
// performance-lock service. Where the platform has none, every call returns without effect.
//
//   krel::device_set cpu;
//   cpu.cpu = true;
//   if (krel::power::is_supported()) {
//     krel::power::request_mode(krel::power::mode::perf_burst, std::chrono::milliseconds(500), cpu);
//     krel::power::request_mode(krel::power::mode::window(20, 60), std::chrono::seconds(10), cpu);
//     krel::power::request_mode(krel::power::mode::normal, cpu);     // releases everything again
//   }
//
//   krel::power::set_goal(60.0f, 0.05f, cpu);   // e.g. frames per second, within 5 %
//   for (;;) {
//     render_frame();
//     krel::power::regulate(measured_fps());     // steps the processor's clocks once a second
//   }
//   krel::power::clear_goal();

#include <krel/internal/util/cxx17.hh>

#include <krel/device.hh>
#include <krel/exception.hh>
#include <krel/internal/util/export.hh>

#include <chrono>
#include <cstdint>

namespace krel::power {

namespace mode {

// The processor and GPU run as the platform decides.
struct normal_t {
  explicit constexpr normal_t() = default;
};
// Clocks held a little below the top.
struct efficient_t {
  explicit constexpr efficient_t() = default;
};
// Half the cores and clocks capped at the middle of their range.
struct saver_t {
  explicit constexpr saver_t() = default;
};
// Clocks at the top for a short time (at most 3 s).
struct perf_burst_t {
  explicit constexpr perf_burst_t() = default;
};

inline constexpr normal_t normal{};
inline constexpr efficient_t efficient{};
inline constexpr saver_t saver{};
inline constexpr perf_burst_t perf_burst{};

// Clocks held between two percentages of their range.
struct window {
  window(std::uint64_t min_percent, std::uint64_t max_percent) : min(min_percent), max(max_percent) {
    if (min > 100 || max > 100 || min > max) {
      throw ::krel::internal::fatal_exception(
          "Window power mode requires values between 0 and 100 and a minimum percent lower than the maximum",
          "include/krel/powercontrol", 42, "window");
    }
  }
  std::uint64_t min;
  std::uint64_t max;
};

}  // namespace mode

// Whether requests reach the platform's performance-lock service.
KREL_API bool is_supported();

// Each mode replaces the previous requests of the chosen devices; a mode for the processor ends an
// active goal first.
KREL_API void request_mode(const mode::normal_t& chosen, const device_set& devices);
KREL_API void request_mode(const mode::efficient_t& chosen, const std::chrono::milliseconds& duration,
                           const device_set& devices);
KREL_API void request_mode(const mode::saver_t& chosen, const std::chrono::milliseconds& duration,
                           const device_set& devices);
KREL_API void request_mode(const mode::window& chosen, const std::chrono::milliseconds& duration,
                           const device_set& devices);
KREL_API void request_mode(const mode::perf_burst_t& chosen, const std::chrono::milliseconds& duration,
                           const device_set& devices);

// A goal for a measured value of the processor's work (a relative tolerance, not negative), until
// clear_goal() or a mode request for the processor.
KREL_API void set_goal(float goal, float tolerance, const device_set& devices);
KREL_API void clear_goal();
// Reports the measured value; moves the processor's clock cap and floor at most once a second.
KREL_API void regulate(float measured);

}  // namespace krel::power

namespace krel::beta::power {

struct tuner {};

// Not available yet: these do nothing.
KREL_API void set_goal(float goal, float tolerance, const tuner& chosen);
KREL_API void clear_goal();
KREL_API void regulate(float measured);

}  // namespace krel::beta::power

namespace krel::internal::legacy {

// The numeric modes of the older interface.
enum class mode : int { normal = 0, efficient = 1, perf_burst = 2, saver = 3 };

// The mode for the processor alone; values outside the enumeration do nothing.
KREL_API void request_mode(mode chosen, const std::chrono::milliseconds& duration);

}  // namespace krel::internal::legacy
