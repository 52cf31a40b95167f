#pragma once

// Frequency domains: the processor cores (or the big cluster) and the GPU, each holding at most one
// request of each kind in the platform's performance-lock service, which the client library
// reaches. A new request of a kind replaces the previous one:
//
//   power::get_global_manager()->device(krel::device_type::cpu).active_domain()->request_min_cores(4, 0);
//
// The service's wire format: a list of 32-bit resource entries. A processor frequency entry holds
// (base code + core position) << 8 | frequency in units of 100 MHz; a minimum-cores entry holds
// code << 8 | count; a GPU request is the pair {0x42804000 floor or 0x42808000 cap, level}.
//
// Nothing here locks: the power mutex (power.hh) serialises every caller.

#include <krel/device.hh>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace krel::internal::power {

// Which bound a frequency request sets.
enum class freq_limit : std::uint32_t { floor = 0, cap = 1 };

// The client library's two functions.
using acquire_function = int (*)(int handle, int duration, int* list, int count);
using release_function = int (*)(int handle);

class freq_domain {
 public:
  // The handle slots.
  enum slot : std::size_t { floor_slot = 0, cap_slot = 1, min_cores_slot = 2, combined_slot = 3 };

  freq_domain(const freq_domain&) = delete;
  freq_domain& operator=(const freq_domain&) = delete;
  // Held requests stay in the service.
  virtual ~freq_domain();

  virtual void request_freqs(std::size_t index, freq_limit limit, std::size_t duration) = 0;
  virtual void release_freqs(freq_limit limit) = 0;
  virtual void request_min_cores(std::size_t count, std::size_t duration) = 0;
  virtual void release_min_cores() = 0;
  virtual void request_min_cores_and_freqs(std::size_t count, std::size_t index, freq_limit limit,
                                           std::size_t duration) = 0;
  virtual void release_min_cores_and_freqs() = 0;
  virtual void release_all() = 0;

  const std::vector<std::uint32_t>& freqs() const { return m_freqs; }
  std::uint64_t first_core() const { return m_first_core; }
  std::uint64_t last_core() const { return m_last_core; }
  std::int64_t floor_index() const { return m_floor_index; }
  std::int64_t cap_index() const { return m_cap_index; }
  std::uint64_t min_core_count() const { return m_min_core_count; }
  std::int64_t handle(slot which) const { return m_handles[which]; }

 protected:
  freq_domain(std::vector<std::uint32_t> freqs, std::uint64_t first_core, std::uint64_t last_core,
              std::uint8_t min_cores_code);

  // Ends the slot's request, when it holds one.
  void release_power_handle(slot which);
  // Holds the list's requests for duration milliseconds (0: no limit) in the slot.
  void acquire(slot which, std::size_t duration, std::vector<int>& list);
  static slot slot_of(freq_limit limit) { return limit == freq_limit::floor ? floor_slot : cap_slot; }

  std::array<std::int64_t, 4> m_handles{};  // 0: none held
  std::vector<std::uint32_t> m_freqs;
  std::uint64_t m_first_core;
  std::int64_t m_floor_index = -1;
  std::uint64_t m_last_core;
  std::int64_t m_cap_index = -1;
  std::uint64_t m_min_core_count = 0;
  std::uint8_t m_min_cores_code;
};

class cpu_freq_domain final : public freq_domain {
 public:
  // The cores first..last; `chip_model` selects the second set of base codes.
  cpu_freq_domain(std::uint64_t first_core, std::uint64_t last_core, std::vector<std::uint32_t> freqs,
                  std::uint8_t min_cores_code, bool chip_model);

  void request_freqs(std::size_t index, freq_limit limit, std::size_t duration) override;
  void release_freqs(freq_limit limit) override;
  void request_min_cores(std::size_t count, std::size_t duration) override;
  void release_min_cores() override;
  void request_min_cores_and_freqs(std::size_t count, std::size_t index, freq_limit limit,
                                   std::size_t duration) override;
  void release_min_cores_and_freqs() override;
  void release_all() override;

 private:
  int min_cores_entry(std::size_t count) const;
  // One entry per core position below count, all at the frequency of index.
  void append_freq_entries(std::vector<int>& list, std::size_t count, std::size_t index, freq_limit limit) const;

  const std::uint32_t m_floor_base;
  const std::uint32_t m_cap_base;
};

class gpu_freq_domain final : public freq_domain {
 public:
  explicit gpu_freq_domain(std::vector<std::uint32_t> freqs);

  void request_freqs(std::size_t index, freq_limit limit, std::size_t duration) override;
  void release_freqs(freq_limit limit) override;
  void request_min_cores(std::size_t count, std::size_t duration) override;
  void release_min_cores() override;
  void request_min_cores_and_freqs(std::size_t count, std::size_t index, freq_limit limit,
                                   std::size_t duration) override;
  void release_min_cores_and_freqs() override;
  void release_all() override;
};

// The domains of one device, one slot per category; every operation uses the active one.
class device_manager {
 public:
  enum category : std::uint64_t { none = 0, single = 1, unused = 2, big_cluster = 3 };

  // A processor domain, and a GPU domain; each replaces the slot's previous domain.
  void add_freq_domain(category where, std::size_t first, std::size_t last, const std::vector<unsigned>& freqs);
  void add_freq_domain(category where, const std::vector<unsigned>& freqs);
  void set_active_category(category where) { m_active = where; }
  std::uint64_t active_category() const { return m_active; }
  // Null while no domain was registered.
  freq_domain* active_domain() const { return m_slots[m_active].get(); }

 private:
  std::array<std::unique_ptr<freq_domain>, 4> m_slots;  // destroyed from 3 down to 0
  std::uint64_t m_active = none;
};

class global_manager {
 public:
  device_manager& device(krel::device_type type) { return m_devices[type == krel::device_type::gpu ? 1 : 0]; }

 private:
  std::array<device_manager, 2> m_devices;  // the processor, the GPU (destroyed first)
};

// Made on first use; lives until process exit.
std::shared_ptr<global_manager> get_global_manager();

// The client library's functions; the defaults do nothing and return 0.
acquire_function current_acquire();
release_function current_release();
bool client_functions_are_defaults();
void install_client_functions(acquire_function acquire, release_function release);
void restore_default_client_functions();

// The number of cores of the processor's registered domain, when one is registered.
std::optional<std::uint64_t> registered_cpu_core_count();

}  // namespace krel::internal::power
