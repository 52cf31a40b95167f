/*
 * Connects the power interface to the frequency domains: start-up discovers the topology,
 * registers the devices' domains and loads the client library, and later requests are passed on to
 * a device's active domain. The domains live in the global manager; the state held here is the
 * library handle, changed only under the power mutex. init_control and terminate_control take that
 * mutex themselves, while the request and release functions take no lock and rely on the caller
 * holding it. Without a domain a request does nothing, and without the client's functions it ends
 * in the do-nothing defaults.
 */
#include "lib/internal/system/power.hh"

#include "lib/internal/system/platform.hh"
#include "lib/internal/system/topology.hh"

#include <krel/internal/scheduler/runtime_state.hh>

#include <dlfcn.h>

#include <string>

namespace krel::internal::power {

namespace {

// Set by start-up, closed by shut-down, both under the power mutex.
void* g_client_library = nullptr;

// Tried in this order: the first that opens is kept, even when it lacks the two functions, and the
// next is then not tried.
constexpr const char* client_library_names[] = {"libzarn-boostd-client.so", "libzarn-opt.so"};

// Resolves a symbol, or null when the library reports an error.
void* find_symbol(void* library, const char* name) {
  // dlerror() hands out the latest error and clears it, so an older one is dropped here; otherwise
  // the check after dlsym could take it for a failure of this lookup.
  dlerror();
  void* symbol = dlsym(library, name);
  return dlerror() == nullptr ? symbol : nullptr;
}

void load_client_library() {
  const std::string directory = platform::vendor_library_directory();
  for (const char* name : client_library_names) {
    g_client_library = dlopen((directory + name).c_str(), RTLD_LAZY);
    if (g_client_library != nullptr) break;
  }
  if (g_client_library == nullptr) return;
  void* begin = find_symbol(g_client_library, "zarn_hold_begin");
  void* end = find_symbol(g_client_library, "zarn_hold_end");
  // A library without both functions stays loaded but unused.
  if (begin != nullptr && end != nullptr) {
    install_client_functions(reinterpret_cast<acquire_function>(begin), reinterpret_cast<release_function>(end));
  }
}

// Registers the processor's domain; false when discovery found none.
bool register_cpu_domain(device_manager& cpu) {
  // When discovery does not confirm the layout that the board check announced, nothing is
  // registered and the processor has no active domain.
  if (!is_big_little_cpu_config()) {
    homogeneous_cpu_topology topology;
    topology.discover_topology();
    if (topology.state() != cpu_topology::discovered_one_cluster) return false;
    cpu.set_active_category(device_manager::single);
    // The last index is inclusive: 8 cores give the range 0 to 7.
    cpu.add_freq_domain(device_manager::single, 0, max_cpu_cores() - 1, topology.clusters().front().freqs);
    return true;
  }
  big_little_cpu_topology topology;
  topology.discover_topology();
  if (topology.state() != cpu_topology::discovered_big_little) return false;
  // The big cluster is the last of the list. The little cores get no domain, so requests concern
  // the big ones alone.
  const cpu_topology::cpu_cluster& big = topology.clusters().back();
  cpu.set_active_category(device_manager::big_cluster);
  set_big_cores_indexes(big.first, big.last);
  cpu.add_freq_domain(device_manager::big_cluster, big.first, big.last, big.freqs);
  g_is_big_little_soc = true;
  return true;
}

// The raw pointer outlives the temporary shared_ptr because the manager has another owner until
// the process exits.
freq_domain* active_domain(krel::device_type device) { return get_global_manager()->device(device).active_domain(); }

}  // namespace

std::mutex& power_mutex() {
  static std::mutex mutex;
  return mutex;
}

void init() { init_control(); }
void terminate() { terminate_control(); }

void init_control() {
  std::lock_guard<std::mutex> hold(power_mutex());
  std::shared_ptr<global_manager> manager = get_global_manager();
  device_manager& cpu = manager->device(krel::device_type::cpu);
  device_manager& gpu = manager->device(krel::device_type::gpu);
  // Any other board gets placeholder domains without frequencies: both frequency indexes read 0,
  // frequency requests return early and no client is loaded. Cores 0 to 1 make the registered core
  // count 2.
  if (!is_valid_soc()) {
    cpu.set_active_category(device_manager::single);
    cpu.add_freq_domain(device_manager::single, 0, 1, {});
    gpu.set_active_category(device_manager::single);
    gpu.add_freq_domain(device_manager::single, {});
    return;
  }
  // A failed step ends start-up, so the client is loaded only once both devices have a domain. If
  // just the GPU's discovery fails, the processor's domain stays, but its requests go to the
  // defaults.
  if (!register_cpu_domain(cpu)) return;
  gpu_topology topology;
  topology.discover_topology();
  if (topology.state() != gpu_topology::discovered) return;
  gpu.set_active_category(device_manager::single);
  gpu.add_freq_domain(device_manager::single, topology.freqs());
  load_client_library();
}

void terminate_control() {
  // Under the power mutex, so that no request of another thread runs while the library goes; the
  // defaults go back before the library is closed.
  std::lock_guard<std::mutex> hold(power_mutex());
  std::shared_ptr<global_manager> manager = get_global_manager();
  // The requests go first: with the defaults back, a release would clear its handle without
  // reaching the service.
  for (krel::device_type device : {krel::device_type::cpu, krel::device_type::gpu}) {
    if (freq_domain* domain = manager->device(device).active_domain()) domain->release_all();
  }
  restore_default_client_functions();
  if (g_client_library != nullptr) {
    dlclose(g_client_library);
    g_client_library = nullptr;
  }
}

bool is_supported() {
  if (client_functions_are_defaults()) return false;
  return active_domain(krel::device_type::cpu) != nullptr;
}

std::size_t max_freq_index(krel::device_type device) {
  const freq_domain* domain = active_domain(device);
  // The empty list is tested first because 0 - 1 would wrap to the largest std::size_t. Five
  // frequencies give 4; a single one gives 0, just as none does.
  return domain == nullptr || domain->freqs().empty() ? 0 : domain->freqs().size() - 1;
}

std::size_t median_freq_index(krel::device_type device) {
  const freq_domain* domain = active_domain(device);
  // An even size gives the upper of the two middle entries: 4 frequencies give index 2, and so do
  // 5.
  return domain == nullptr ? 0 : domain->freqs().size() / 2;
}

void request_freqs(std::size_t index, freq_limit limit, std::size_t duration, krel::device_type device) {
  if (freq_domain* domain = active_domain(device)) domain->request_freqs(index, limit, duration);
}

void release_freqs(freq_limit limit, krel::device_type device) {
  if (freq_domain* domain = active_domain(device)) domain->release_freqs(limit);
}

void release_all(krel::device_type device) {
  if (freq_domain* domain = active_domain(device)) domain->release_all();
}

void request_min_cores(std::size_t count, std::size_t duration) {
  // Only the processor is asked, since a GPU domain throws on core requests.
  if (freq_domain* domain = active_domain(krel::device_type::cpu)) domain->request_min_cores(count, duration);
}

void release_min_cores() {
  if (freq_domain* domain = active_domain(krel::device_type::cpu)) domain->release_min_cores();
}

void request_min_cores_and_freqs(std::size_t count, std::size_t index, freq_limit limit, std::size_t duration) {
  if (freq_domain* domain = active_domain(krel::device_type::cpu))
    domain->request_min_cores_and_freqs(count, index, limit, duration);
}

void release_min_cores_and_freqs() {
  if (freq_domain* domain = active_domain(krel::device_type::cpu)) domain->release_min_cores_and_freqs();
}

void release_all() {
  release_all(krel::device_type::cpu);
  release_all(krel::device_type::gpu);
}

}  // namespace krel::internal::power
