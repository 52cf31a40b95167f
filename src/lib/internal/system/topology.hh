#pragma once

// The processor's clusters of cores that share one clock, and the GPU's clock, as sysfs describes
// them. Power start-up discovers them once and copies what it found into the frequency domains:
//
//   big_little_cpu_topology topology;
//   topology.discover_topology();
//   if (topology.state() == cpu_topology::discovered_big_little) use(topology.clusters().back());

#include <cstddef>
#include <cstdint>
#include <vector>

namespace krel::internal {

// The numbers in a file of space-separated values (a token that starts with a newline is skipped),
// ascending; empty when the file cannot be opened.
std::vector<std::uint32_t> read_value_list(const char* path);

class cpu_topology {
 public:
  struct cpu_cluster {
    std::uint64_t first;                 // index of its first core
    std::uint64_t last;                  // index of its last core, inclusive
    std::vector<std::uint32_t> freqs;    // available frequencies in kHz, ascending
  };
  enum discovery_state : std::uint32_t {
    not_discovered = 0,
    failed = 1,
    discovered_one_cluster = 2,
    discovered_big_little = 3,
  };

  virtual ~cpu_topology();
  virtual void discover_topology() = 0;

  // A core whose "online" file is missing, unreadable or holds anything but "1" is offline.
  static bool is_cpu_online(std::size_t core);
  static bool is_cpu_offline(std::size_t core) { return !is_cpu_online(core); }
  // The values of the core's cpufreq file called name.
  static std::vector<std::uint32_t> read_cpufreq_array(std::size_t core, const char* name);

  const std::vector<cpu_cluster>& clusters() const { return m_clusters; }
  std::uint32_t state() const { return m_state; }

 protected:
  std::vector<cpu_cluster> m_clusters;
  std::uint32_t m_state = not_discovered;
};

// All cores in one cluster, with the frequencies of the lowest online core.
class homogeneous_cpu_topology final : public cpu_topology {
 public:
  // On a supported chip that is not big.LITTLE, discovers the g_num_cores cores.
  void discover_topology() override;
  // The files of `cores` cores; does nothing once discovered or for no cores.
  void discover(std::size_t cores);
};

// Clusters from the cores' cpufreq policies, offline cores placed into a neighbour cluster, sorted
// so that the fastest cluster comes last.
class big_little_cpu_topology final : public cpu_topology {
 public:
  // On a supported big.LITTLE chip, discovers the g_num_cores cores.
  void discover_topology() override;
  // The files of `cores` cores.
  void discover(std::size_t cores);

 private:
  // False when an offline core sits on the first or last core of the cluster it would extend,
  // which abandons the discovery.
  bool place_offline_core(std::uint64_t core);
  void merge_small_clusters();
  void sort_by_speed();
};

class gpu_topology {
 public:
  enum discovery_state : std::uint32_t { not_discovered = 0, empty = 1, discovered = 2 };

  // On a supported chip, reads the GPU's available frequencies.
  void discover_topology();
  // The files alone.
  void discover();
  static std::vector<std::uint32_t> read_gpufreq_array(const char* name);

  const std::vector<std::uint32_t>& freqs() const { return m_freqs; }
  std::uint32_t state() const { return m_state; }

 private:
  std::vector<std::uint32_t> m_freqs;
  std::uint32_t m_state = not_discovered;
};

}  // namespace krel::internal
