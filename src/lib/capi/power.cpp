// The C power and affinity functions: each forwards to krel::power (for the processor cores alone)
// or krel::affinity.

#include <krel/affinity.hh>
#include <krel/c/power.h>
#include <krel/power.hh>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace {

// Each goal and mode request below passes this set, which keeps the C calls to the processor
// cores.
krel::device_set processor_only() {
  krel::device_set devices;
  devices.cpu = true;
  return devices;
}

// The count is widened to 64 bits before it becomes a duration, so the largest 32-bit value,
// 4294967295, stays positive, at about 49.7 days.
std::chrono::milliseconds milliseconds(unsigned count) { return std::chrono::milliseconds(std::uint64_t{count}); }

// The position is the C value: 0 is all, 1 is big, 2 is little. krel_affinity_get() writes the
// same numbers by hand, so a change of order here must be made there too.
constexpr krel::affinity::cores cores_table[] = {krel::affinity::cores::all, krel::affinity::cores::big,
                                                 krel::affinity::cores::little};
constexpr bool pin_table[] = {false, true};
constexpr std::uint32_t mode_table[] = {0, 1};

// A value outside its table is handed on as it is, so that it meets the same checks as in C++.
template <typename Value, std::size_t size>
Value translate(const Value (&table)[size], int value, Value outside) {
  // With the three entries of cores_table, 2 gives little, while 3 and -1 both give the outside
  // value.
  return value >= 0 && static_cast<std::size_t>(value) < size ? table[value] : outside;
}

}  // namespace

extern "C" {

void krel_power_set_goal(float goal, float tolerance) { krel::power::set_goal(goal, tolerance, processor_only()); }

void krel_power_clear_goal(void) { krel::power::clear_goal(); }

void krel_power_regulate(float measured) { krel::power::regulate(measured); }

// Normal mode is the one mode requested without a duration.
void krel_power_request_normal_mode(void) { krel::power::request_mode(krel::power::mode::normal, processor_only()); }

void krel_power_request_efficient_mode(unsigned duration_ms) {
  krel::power::request_mode(krel::power::mode::efficient, milliseconds(duration_ms), processor_only());
}

void krel_power_request_saver_mode(unsigned duration_ms) {
  krel::power::request_mode(krel::power::mode::saver, milliseconds(duration_ms), processor_only());
}

void krel_power_request_perf_burst_mode(unsigned duration_ms) {
  krel::power::request_mode(krel::power::mode::perf_burst, milliseconds(duration_ms), processor_only());
}

void krel_power_request_window_mode(unsigned min_percent, unsigned max_percent, unsigned duration_ms) {
  const krel::power::mode::window window(min_percent, max_percent);
  krel::power::request_mode(window, milliseconds(duration_ms), processor_only());
}

void krel_affinity_set(krel_affinity_settings settings) {
  // The outside values differ by field: cores and mode are cast and passed on, while a pin other
  // than 0 or 1 becomes true, the way C reads a nonzero flag.
  krel::affinity::set({translate(cores_table, settings.cores, static_cast<krel::affinity::cores>(settings.cores)),
                       translate(pin_table, settings.pin, true),
                       translate(mode_table, settings.mode, static_cast<std::uint32_t>(settings.mode))});
}

void krel_affinity_reset(void) { krel::affinity::reset(); }

void krel_affinity_get(krel_affinity_settings* settings) {
  const krel::affinity::settings current = krel::affinity::get();
  // Cores that are neither all nor big are reported as 2, and a nonzero mode as 1, so the caller
  // gets back only values that the tables above contain.
  settings->cores = current.cores == krel::affinity::cores::all ? 0 : current.cores == krel::affinity::cores::big ? 1 : 2;
  settings->pin = current.pin ? 1 : 0;
  settings->mode = current.mode != 0 ? 1 : 0;
}

}  // extern "C"
