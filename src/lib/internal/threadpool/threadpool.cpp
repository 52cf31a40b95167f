#include "lib/internal/threadpool/threadpool.hh"

#include "lib/internal/system/platform.hh"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace krel::internal::pool_detail {

std::uint32_t kernel_thread_id() { return static_cast<std::uint32_t>(gettid()); }

void ask_for_wake_up_on_idle_core(std::uint32_t kernel_thread_id) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%u/sched_wake_up_idle", kernel_thread_id);
  const int file = open(platform::path(path).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (file < 0) return;
  static_cast<void>(write(file, "1\n", 2));
  close(file);
}

}  // namespace krel::internal::pool_detail
