/*
 * Turns frequency and core requests into the service's resource lists and keeps the handles it
 * answers with. A domain builds a list, ends the request held in the slot concerned, then calls
 * the current acquire function and stores the result, which a later release hands back. The two
 * function pointers are shared by all domains and start as stand-by functions that do nothing, so
 * domains work the same before the client is installed and after it is gone. Apart from those
 * atomics nothing here is synchronised, so callers hold the power mutex.
 */
#include "lib/internal/system/powerexecutor.hh"

#include "lib/internal/system/board.hh"

#include <krel/exception.hh>
#include <krel/internal/util/throw.hh>

#include <atomic>
#include <mutex>

namespace krel::internal::power {

namespace {

constexpr const char* site_file = "src/lib/internal/system/powerexecutor";

// The answer 0 is also the mark of an empty slot, so a request made through the default leaves
// nothing to release later.
int acquire_nothing(int, int, int*, int) { return 0; }
int release_nothing(int) { return 0; }

// Written by power start-up and shut-down (under the power mutex), read by every request and
// release (under it too) and by is_supported().
std::atomic<acquire_function> g_acquire{acquire_nothing};
std::atomic<release_function> g_release{release_nothing};

constexpr int gpu_floor_code = 0x42804000;
constexpr int gpu_cap_code = 0x42808000;

}  // namespace

acquire_function current_acquire() { return g_acquire.load(std::memory_order_acquire); }
release_function current_release() { return g_release.load(std::memory_order_acquire); }

// Either default is enough to say yes. The two pointers are stored one after the other, so a
// reader without the mutex that meets a half-finished install or restore still sees the defaults
// reported.
bool client_functions_are_defaults() { return current_acquire() == acquire_nothing || current_release() == release_nothing; }

void install_client_functions(acquire_function acquire, release_function release) {
  g_acquire.store(acquire, std::memory_order_release);
  g_release.store(release, std::memory_order_release);
}

void restore_default_client_functions() { install_client_functions(acquire_nothing, release_nothing); }

freq_domain::freq_domain(std::vector<std::uint32_t> freqs, std::uint64_t first_core, std::uint64_t last_core,
                         std::uint8_t min_cores_code)
    : m_freqs(std::move(freqs)), m_first_core(first_core), m_last_core(last_core), m_min_cores_code(min_cores_code) {}

freq_domain::~freq_domain() = default;

void freq_domain::release_power_handle(slot which) {
  // Zero means that the slot is empty. Clearing the handle after the release makes a second
  // release of the same slot do nothing.
  if (m_handles[which] == 0) return;
  current_release()(static_cast<int>(m_handles[which]));
  m_handles[which] = 0;
}

void freq_domain::acquire(slot which, std::size_t duration, std::vector<int>& list) {
  // The service's answer is kept as it comes, sign-extended.
  m_handles[which] = current_acquire()(0, static_cast<int>(duration), list.data(), static_cast<int>(list.size()));
}

// The lower base codes, 2 and 21, apply only to a domain that starts at core 0 on a board other
// than the special chip. A big cluster starting at core 4, for example, gets 31 and 35.
cpu_freq_domain::cpu_freq_domain(std::uint64_t first_core, std::uint64_t last_core, std::vector<std::uint32_t> freqs,
                                 std::uint8_t min_cores_code, bool chip_model)
    : freq_domain(std::move(freqs), first_core, last_core, min_cores_code),
      m_floor_base(first_core == 0 && !chip_model ? 2 : 31),
      m_cap_base(first_core == 0 && !chip_model ? 21 : 35) {}

// Code 7 with 4 cores gives 0x0704, and code 77 gives 0x4D04. The mask keeps a count above 255
// from spilling into the code.
int cpu_freq_domain::min_cores_entry(std::size_t count) const {
  return static_cast<int>((std::uint32_t{m_min_cores_code} << 8) | (count & 0xFF));
}

void cpu_freq_domain::append_freq_entries(std::vector<int>& list, std::size_t count, std::size_t index,
                                          freq_limit limit) const {
  const std::uint32_t base = limit == freq_limit::floor ? m_floor_base : m_cap_base;
  // The list is in kHz and the division rounds down: 1804800 becomes 18, or 0x12. With base 2,
  // positions 0 and 1 then give 0x0212 and 0x0312. The caller must have checked the index.
  const std::uint32_t hundreds_of_mhz = (m_freqs[index] / 100000) & 0xFF;
  for (std::size_t position = 0; position < count; ++position) {
    list.push_back(static_cast<int>((((base + position) & 0xFF) << 8) | hundreds_of_mhz));
  }
}

// Works on as many core positions as the last minimum-cores request named, so without such a
// request it does nothing. The index is remembered for floor_index() or cap_index().
void cpu_freq_domain::request_freqs(std::size_t index, freq_limit limit, std::size_t duration) {
  // An index past the list has no frequency to ask for.
  if (m_min_core_count == 0 || m_freqs.empty() || index >= m_freqs.size()) return;
  (limit == freq_limit::floor ? m_floor_index : m_cap_index) = static_cast<std::int64_t>(index);
  std::vector<int> list;
  list.reserve(m_min_core_count);
  append_freq_entries(list, m_min_core_count, index, limit);
  release_power_handle(slot_of(limit));
  acquire(slot_of(limit), duration, list);
}

void cpu_freq_domain::release_freqs(freq_limit limit) {
  (limit == freq_limit::cap ? m_cap_index : m_floor_index) = -1;
  release_power_handle(slot_of(limit));
}

// The count also sets how many entries later frequency requests carry; a frequency request already
// held keeps the entries it was built with.
void cpu_freq_domain::request_min_cores(std::size_t count, std::size_t duration) {
  m_min_core_count = count;
  std::vector<int> list{min_cores_entry(count)};
  release_power_handle(min_cores_slot);
  acquire(min_cores_slot, duration, list);
}

void cpu_freq_domain::release_min_cores() {
  // From here on request_freqs does nothing until a new count is set, while frequency requests
  // already held stay in place.
  m_min_core_count = 0;
  release_power_handle(min_cores_slot);
}

void cpu_freq_domain::request_min_cores_and_freqs(std::size_t count, std::size_t index, freq_limit limit,
                                                  std::size_t duration) {
  // Checked before anything is released, so a bad index leaves the held requests as they were.
  if (m_freqs.empty() || index >= m_freqs.size()) return;
  // One combined request takes the place of all the separate ones, so every slot is emptied, not
  // just its own.
  for (slot held : {min_cores_slot, combined_slot, floor_slot, cap_slot}) release_power_handle(held);
  m_min_core_count = count;
  m_floor_index = limit == freq_limit::floor ? static_cast<std::int64_t>(index) : -1;
  m_cap_index = limit == freq_limit::cap ? static_cast<std::int64_t>(index) : -1;
  std::vector<int> list;
  // One entry for the core count and one per core: 4 cores make 5 entries.
  list.reserve(count + 1);
  list.push_back(min_cores_entry(count));
  append_freq_entries(list, count, index, limit);
  acquire(combined_slot, duration, list);
}

// A combined request sets just one of the two indexes and leaves the other at -1, which is how the
// one to clear is found here.
void cpu_freq_domain::release_min_cores_and_freqs() {
  m_min_core_count = 0;
  (m_floor_index == -1 ? m_cap_index : m_floor_index) = -1;
  release_power_handle(combined_slot);
}

void cpu_freq_domain::release_all() {
  m_floor_index = -1;
  m_cap_index = -1;
  m_min_core_count = 0;
  for (slot held : {floor_slot, cap_slot, min_cores_slot, combined_slot}) release_power_handle(held);
}

// The core range and minimum-cores code are 0 because this domain never builds a core entry.
gpu_freq_domain::gpu_freq_domain(std::vector<std::uint32_t> freqs) : freq_domain(std::move(freqs), 0, 0, 0) {}

void gpu_freq_domain::request_freqs(std::size_t index, freq_limit limit, std::size_t duration) {
  // Level 0 is the highest frequency; an index past the list has no level.
  if (m_freqs.empty() || index >= m_freqs.size()) return;
  // Levels run against the index: with 5 frequencies, index 4 becomes level 0 and index 0 becomes
  // level 4. The index itself is not recorded, so floor_index() and cap_index() stay -1 for the
  // GPU.
  std::vector<int> pair{limit == freq_limit::floor ? gpu_floor_code : gpu_cap_code,
                        static_cast<int>(static_cast<std::uint32_t>(m_freqs.size() - 1 - index))};
  release_power_handle(slot_of(limit));
  acquire(slot_of(limit), duration, pair);
}

void gpu_freq_domain::release_freqs(freq_limit limit) { release_power_handle(slot_of(limit)); }

void gpu_freq_domain::request_min_cores(std::size_t, std::size_t) {
  KREL_THROW_AT(fatal_exception, site_file, 174, "request_min_cores", "gpu_freq_domain does not support request_min_cores");
}

void gpu_freq_domain::release_min_cores() {
  KREL_THROW_AT(fatal_exception, site_file, 177, "release_min_cores", "gpu_freq_domain does not support release_min_cores");
}

void gpu_freq_domain::request_min_cores_and_freqs(std::size_t, std::size_t, freq_limit, std::size_t) {
  KREL_THROW_AT(fatal_exception, site_file, 180, "request_min_cores_and_freqs",
                "gpu_freq_domain does not support request_min_cores_and_freqs");
}

void gpu_freq_domain::release_min_cores_and_freqs() {
  KREL_THROW_AT(fatal_exception, site_file, 183, "release_min_cores_and_freqs",
                "gpu_freq_domain does not support release_min_cores_and_freqs");
}

void gpu_freq_domain::release_all() {
  // The other two slots are never filled here, since the requests that would use them throw.
  release_power_handle(floor_slot);
  release_power_handle(cap_slot);
}

void device_manager::add_freq_domain(category where, std::size_t first, std::size_t last,
                                     const std::vector<unsigned>& freqs) {
  // The code follows the category, not the number of cores. Adding a domain does not make it
  // active; that takes set_active_category with the same category.
  const std::uint8_t min_cores_code = where == single ? 7 : 77;
  m_slots[where] = std::make_unique<cpu_freq_domain>(first, last, freqs, min_cores_code, is_orvo_6142_soc());
}

void device_manager::add_freq_domain(category where, const std::vector<unsigned>& freqs) {
  m_slots[where] = std::make_unique<gpu_freq_domain>(freqs);
}

std::shared_ptr<global_manager> get_global_manager() {
  // Never destroyed: shut-down, itself an exit-time destructor, still releases requests through it.
  static std::shared_ptr<global_manager>* const made = new std::shared_ptr<global_manager>(std::make_shared<global_manager>());
  return *made;
}

std::optional<std::uint64_t> registered_cpu_core_count() {
  const freq_domain* cpu = get_global_manager()->device(krel::device_type::cpu).active_domain();
  if (cpu == nullptr) return std::nullopt;
  // Both ends are inclusive: cores 4 to 7 give 4.
  return cpu->last_core() - cpu->first_core() + 1;
}

}  // namespace krel::internal::power
