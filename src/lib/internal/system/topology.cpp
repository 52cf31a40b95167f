/*
 * Reads core and GPU frequency layout from sysfs text files and turns it into clusters or a
 * frequency list plus a state value. The path goes from a chip check in discover_topology, through
 * discover, to the array readers, which all end in read_value_list. Its ascending order is relied
 * on throughout: front and back of a list serve as lowest and highest core, or back as top
 * frequency. Results count only once the state says discovered.
 */
#include "lib/internal/system/topology.hh"

#include "lib/internal/system/board.hh"
#include "lib/internal/system/platform.hh"

#include <krel/internal/scheduler/runtime_state.hh>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace krel::internal {

std::vector<std::uint32_t> read_value_list(const char* path) {
  std::ifstream file(path);
  if (!file.is_open()) return {};
  std::vector<std::uint32_t> values;
  std::string token;
  while (std::getline(file, token, ' ')) {
    // A list may end in a space before its newline: "300000 600000 \n" yields a last token "\n",
    // which would convert to 0 and sort to the front. In "7\n" strtol simply stops at the newline.
    if (!token.empty() && token[0] == '\n') continue;
    values.push_back(static_cast<std::uint32_t>(std::strtol(token.c_str(), nullptr, 10)));
  }
  std::sort(values.begin(), values.end());
  return values;
}

cpu_topology::~cpu_topology() = default;

bool cpu_topology::is_cpu_online(std::size_t core) {
  char name[256];
  if (std::snprintf(name, sizeof name, "/sys/devices/system/cpu/cpu%zu/online", core) < 0) return false;
  std::ifstream file(platform::path(name));
  std::string line;
  return file.is_open() && std::getline(file, line) && line == "1";
}

std::vector<std::uint32_t> cpu_topology::read_cpufreq_array(std::size_t core, const char* name) {
  char file[256];
  if (std::snprintf(file, sizeof file, "/sys/devices/system/cpu/cpu%zu/cpufreq/%s", core, name) < 0) return {};
  return read_value_list(platform::path(file).c_str());
}

void homogeneous_cpu_topology::discover_topology() {
  if (!power::is_valid_soc() || power::is_big_little_cpu_config()) return;
  discover(g_num_cores);
}

void homogeneous_cpu_topology::discover(std::size_t cores) {
  // With all cores offline the state stays not_discovered, so a later call can try again.
  if (cores == 0 || m_state != not_discovered) return;
  std::size_t online = 0;
  while (online < cores && is_cpu_offline(online)) ++online;
  if (online == cores) return;
  m_clusters.push_back({0, cores - 1, read_cpufreq_array(online, "scaling_available_frequencies")});
  m_state = discovered_one_cluster;
}

void big_little_cpu_topology::discover_topology() {
  if (!power::is_valid_soc() || !power::is_big_little_cpu_config()) return;
  discover(g_num_cores);
}

void big_little_cpu_topology::discover(std::size_t cores) {
  std::vector<std::uint64_t> offline;
  for (std::uint64_t core = 0; core < cores && m_state != failed;) {
    if (is_cpu_offline(core)) {
      offline.push_back(core++);
      continue;
    }
    std::vector<std::uint32_t> policy = read_cpufreq_array(core, "affected_cpus");
    // Clusters recorded before the failure stay in m_clusters, so callers must look at the state
    // first.
    if (policy.empty()) {
      m_state = failed;
      return;
    }
    // With core 1 offline, a policy "0 2 3" gives cluster 0-3 and the walk resumes at 4; core 1 is
    // covered without entering the offline list.
    m_clusters.push_back({policy.front(), policy.back(), read_cpufreq_array(core, "scaling_available_frequencies")});
    // A policy that lists only cores below this one would bring the walk back to it for ever.
    core = std::max<std::uint64_t>(core + 1, std::uint64_t{policy.back()} + 1);
  }
  // Placed only after the walk, since an offline core may precede the cluster it joins. With
  // clusters 0-3 and 4-6 and core 7 offline, the second is chosen and becomes 4-7.
  for (std::uint64_t core : offline) {
    if (m_clusters.empty()) {
      // Every core counted as offline: there is no cluster to extend.
      m_state = failed;
      return;
    }
    // A refused core returns before m_state is set, so a first discovery stays not_discovered.
    if (!place_offline_core(core)) return;
  }
  sort_by_speed();
  if (m_clusters.size() > 2 && cores == 8) {
    merge_small_clusters();
    sort_by_speed();
  }
  m_state = discovered_big_little;
}

bool big_little_cpu_topology::place_offline_core(std::uint64_t core) {
  for (const cpu_cluster& cluster : m_clusters) {
    if (cluster.first < core && core < cluster.last) return true;
  }
  // The distance is to half the cluster's span, and a cluster of exactly four cores is never chosen;
  // the earliest cluster wins a tie.
  std::size_t target = 0;
  float nearest = FLT_MAX;
  for (std::size_t k = 0; k < m_clusters.size(); ++k) {
    const std::uint64_t span = m_clusters[k].last - m_clusters[k].first;
    if (span == 3) continue;
    const float distance = std::fabs(static_cast<float>(core) - static_cast<float>(static_cast<double>(span) * 0.5));
    if (distance < nearest) {
      nearest = distance;
      target = k;
    }
  }
  // If every cluster spans four cores, target is still 0 and the first one is extended.
  cpu_cluster& chosen = m_clusters[target];
  if (core < chosen.first) {
    chosen.first = core;
  } else if (core > chosen.last) {
    chosen.last = core;
  } else {
    return false;
  }
  return true;
}

void big_little_cpu_topology::sort_by_speed() {
  // A cluster without frequencies counts as the slowest; equal clusters keep their core order.
  const auto fastest = [](const cpu_cluster& cluster) { return cluster.freqs.empty() ? 0u : cluster.freqs.back(); };
  std::stable_sort(m_clusters.begin(), m_clusters.end(),
                   [&](const cpu_cluster& a, const cpu_cluster& b) { return fastest(a) < fastest(b); });
}

void big_little_cpu_topology::merge_small_clusters() {
  for (std::size_t position = 0; position < m_clusters.size(); ++position) {
    cpu_cluster& small = m_clusters[position];
    // Absorbs the next cluster in speed order until this one spans more than four cores or is the
    // last, keeping its own first core and frequencies: 0-3, 4-6, 7-7 become 0-6 and 7-7. Erasing
    // behind position leaves the reference valid.
    while (position + 1 < m_clusters.size() && small.last - small.first + 1 <= 4) {
      small.last = m_clusters[position + 1].last;
      m_clusters.erase(m_clusters.begin() + static_cast<std::ptrdiff_t>(position) + 1);
    }
  }
}

void gpu_topology::discover_topology() {
  if (!power::is_valid_soc()) return;
  discover();
}

void gpu_topology::discover() {
  m_freqs = read_gpufreq_array("gpu_available_frequencies");
  // A file that cannot be opened and one without values both end as empty.
  m_state = m_freqs.empty() ? empty : discovered;
}

std::vector<std::uint32_t> gpu_topology::read_gpufreq_array(const char* name) {
  char file[256];
  if (std::snprintf(file, sizeof file, "/sys/class/dlvk/dlvk-3d0/%s", name) < 0) return {};
  return read_value_list(platform::path(file).c_str());
}

}  // namespace krel::internal
