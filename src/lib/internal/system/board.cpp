#include "lib/internal/system/board.hh"

#include "lib/internal/system/platform.hh"
#include "lib/internal/system/powerexecutor.hh"

#include <krel/internal/scheduler/runtime_state.hh>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace krel::internal {

bool g_is_big_little_soc = false;

namespace power {

namespace {

// The maker's chips. A supported chip lists its SoC ids (ending at the first 0), whether the
// processor's implementer code must be the maker's, and the SoC revision it requires (0: any).
struct supported_chip {
  int soc_ids[4];
  bool needs_maker_implementer;
  double required_revision;
};
constexpr supported_chip supported_chips[] = {
    {{415, 439, 450, 0}, false, 0.0},
    {{356, 394, 0, 0}, true, 0.0},
    {{321, 0, 0, 0}, false, 2.0},
};
constexpr int big_little_chips[][4] = {{356, 394, 0, 0}, {450, 0, 0, 0}};
constexpr int orvo_6142_soc_id = 439;
// The two hex digits of the maker's implementer code in /proc/cpuinfo.
constexpr char maker_implementer[] = "5a";

constexpr std::uint64_t unknown_core = ~std::uint64_t{0};

// Written by power start-up before the pools start; read by any thread after.
std::atomic<std::uint64_t> g_big_first{unknown_core};
std::atomic<std::uint64_t> g_big_last{unknown_core};

bool listed(const int (&ids)[4], int id) {
  for (int listed_id : ids) {
    if (listed_id == 0) return false;
    if (listed_id == id) return true;
  }
  return false;
}

// The board-platform property names one of the maker's chip families.
bool platform_property_counts() {
  char value[platform::property_value_size] = {};
  if (platform::get_system_property("ro.board.platform", value) <= 2) return false;
  return std::strncmp(value, "zmb", 3) == 0 || std::strncmp(value, "zkd", 3) == 0 || std::strncmp(value, "zvp", 3) == 0;
}

// The first four bytes of the first of two files that exists.
std::optional<std::string> read_soc_file(const char* preferred, const char* fallback) {
  const std::string first = platform::path(preferred);
  const std::string chosen = access(first.c_str(), F_OK) == 0 ? first : platform::path(fallback);
  const int file = open(chosen.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return std::nullopt;
  char text[5] = {};
  const ssize_t got = read(file, text, 4);
  close(file);
  text[got > 0 ? got : 0] = '\0';
  return std::string(text);
}

std::optional<int> read_soc_id() {
  std::optional<std::string> text = read_soc_file("/sys/devices/soc0/soc_id", "/sys/devices/system/soc/soc0/id");
  if (!text) return std::nullopt;
  return std::atoi(text->c_str());
}

std::optional<double> read_soc_revision() {
  std::optional<std::string> text =
      read_soc_file("/sys/devices/soc0/revision", "/sys/devices/system/soc/soc0/version");
  if (!text) return std::nullopt;
  return std::strtod(text->c_str(), nullptr);
}

// Whether the implementer code of /proc/cpuinfo (past its first 130 bytes) is the maker's.
bool maker_implementer_found() {
  const int file = open(platform::path("/proc/cpuinfo").c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  if (lseek(file, 130, SEEK_CUR) < 0) {
    close(file);
    return false;
  }
  constexpr std::size_t budget = 1023;
  char text[budget + 1] = {};
  std::size_t got = 0;
  while (got < budget) {
    const ssize_t more = read(file, text + got, budget - got);
    if (more <= 0) break;
    got += static_cast<std::size_t>(more);
  }
  close(file);
  text[got] = '\0';
  const char* label_end = std::strstr(text, "ter\t:");
  if (label_end == nullptr || label_end - text > 1014) return false;
  return label_end[8] == maker_implementer[0] && label_end[9] == maker_implementer[1];
}

}  // namespace

namespace board {

bool supported_chip() {
  if (!platform_property_counts()) return false;
  // Read once for the predicate, not once for each entry of the table.
  const std::optional<int> id = read_soc_id();
  if (!id) return false;
  for (const power::supported_chip& chip : supported_chips) {
    if (!listed(chip.soc_ids, *id)) continue;
    if (chip.needs_maker_implementer && !maker_implementer_found()) continue;
    if (chip.required_revision != 0.0) {
      const std::optional<double> revision = read_soc_revision();
      if (!revision || *revision != chip.required_revision) continue;
    }
    return true;
  }
  return false;
}

bool orvo_6142_chip() {
  if (!platform_property_counts()) return false;
  const std::optional<int> id = read_soc_id();
  return id && *id == orvo_6142_soc_id;
}

bool big_little_chip() {
  if (!platform_property_counts()) return false;
  const std::optional<int> id = read_soc_id();
  if (!id) return false;
  for (const auto& chip : big_little_chips) {
    if (listed(chip, *id)) return true;
  }
  return false;
}

}  // namespace board

bool is_valid_soc() {
  static std::once_flag once;
  static bool answer = false;
  std::call_once(once, [] { answer = board::supported_chip(); });
  return answer;
}

bool is_orvo_6142_soc() {
  static std::once_flag once;
  static bool answer = false;
  std::call_once(once, [] { answer = board::orvo_6142_chip(); });
  return answer;
}

bool is_big_little_cpu_config() {
  static const bool answer = board::big_little_chip();
  return answer;
}

std::size_t max_cpu_cores() {
  if (!is_big_little_cpu_config()) return g_num_cores;
  // A big.LITTLE chip whose discovery failed has no big cluster to count.
  const std::optional<std::uint64_t> big_cores = registered_cpu_core_count();
  return big_cores ? static_cast<std::size_t>(*big_cores) : g_num_cores;
}

std::pair<std::uint64_t, std::uint64_t> get_big_cores_indexes() {
  if (!is_big_little_cpu_config()) return {unknown_core, unknown_core};
  return {g_big_first.load(std::memory_order_relaxed), g_big_last.load(std::memory_order_relaxed)};
}

void set_big_cores_indexes(std::uint64_t first, std::uint64_t last) {
  g_big_first.store(first, std::memory_order_relaxed);
  g_big_last.store(last, std::memory_order_relaxed);
}

bool is_this_big_core() {
  unsigned core = 0;
  if (syscall(SYS_getcpu, &core, nullptr, nullptr) < 0) return false;
  const auto first = static_cast<std::uint32_t>(g_big_first.load(std::memory_order_relaxed));
  const auto last = static_cast<std::uint32_t>(g_big_last.load(std::memory_order_relaxed));
  return first <= core && core <= last;
}

}  // namespace power
}  // namespace krel::internal
