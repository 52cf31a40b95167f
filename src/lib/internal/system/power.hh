#pragma once

// Power control as start-up, shut-down and the power interface see it: the topology and the
// performance-lock client at start-up, and requests to the active frequency domain of a device.
//
//   std::lock_guard<std::mutex> hold(power::power_mutex());
//   if (power::max_freq_index(krel::device_type::cpu) != 0)
//     power::request_min_cores_and_freqs(power::max_cpu_cores(), 0, power::freq_limit::cap, 1000);
//
// A device without a registered domain has no frequencies (both indexes 0) and takes every request
// without effect; so does every device while the client library is not loaded.

#include "lib/internal/system/board.hh"
#include "lib/internal/system/powerexecutor.hh"

#include <krel/device.hh>

#include <cstddef>
#include <mutex>

namespace krel::internal::power {

// Start-up (before the pools exist) and shut-down (after affinity has ended).
void init();
void terminate();
// Discovers the board, registers its domains and loads the client library where it is supported.
void init_control();
// Releases every request and unloads the client library.
void terminate_control();

// Serialises every request and release, and start-up and shut-down of the client. Not recursive.
std::mutex& power_mutex();

// Whether requests reach the service.
bool is_supported();

// The highest frequency index of the device's active domain (0 without frequencies), and the
// middle one.
std::size_t max_freq_index(krel::device_type device);
std::size_t median_freq_index(krel::device_type device);

void request_freqs(std::size_t index, freq_limit limit, std::size_t duration, krel::device_type device);
void release_freqs(freq_limit limit, krel::device_type device);
void release_all(krel::device_type device);
// Of the processor.
void request_min_cores(std::size_t count, std::size_t duration);
void release_min_cores();
void request_min_cores_and_freqs(std::size_t count, std::size_t index, freq_limit limit, std::size_t duration);
void release_min_cores_and_freqs();
// Of both devices.
void release_all();

}  // namespace krel::internal::power
