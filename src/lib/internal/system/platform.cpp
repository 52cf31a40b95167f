#include "lib/internal/system/platform.hh"

#include <dlfcn.h>
#include <sys/auxv.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#if defined(KREL_PLATFORM_TEST_SEAM)
#include <cstdlib>
#include <fstream>
#include <mutex>
#endif

namespace krel::internal::platform {

namespace {

constexpr const char* vendor_library_path = "/system/vendor/lib64/";

using property_getter = int (*)(const char*, char*);

// The property getter of the C library that the process has loaded already (Android's bionic), or
// null. Looked up once, in the process's global scope rather than through a handle of "libc.so"
// taken with RTLD_NOLOAD: that name is not loaded on every system (glibc's C library is libc.so.6),
// and each failed dlopen searches the loader's paths and opens a linker script, some twenty file
// system calls at start-up. The C library is always in the global scope, so the lookup finds its
// getter, or the definition that interposes it for the whole process, which the process's own
// calls reach as well; and nothing where the C library has none.
property_getter system_property_getter() {
  static const property_getter getter =
      reinterpret_cast<property_getter>(dlsym(RTLD_DEFAULT, "__system_property_get"));
  return getter;
}

int get_real_system_property(const char* name, char (&value)[property_value_size]) {
  value[0] = '\0';
  const property_getter get = system_property_getter();
  const int length = get != nullptr ? get(name, value) : -1;
  value[property_value_size - 1] = '\0';
  return length;
}

std::uint64_t real_monotonic_now_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec));
}

#if defined(KREL_PLATFORM_TEST_SEAM)

struct fixture {
  std::mutex mutex;
  std::string root;  // guarded by mutex
  // Written by a test, read by the power layer under its own mutex on any thread.
  std::atomic<std::uint64_t (*)()> clock{nullptr};

  fixture() {
    if (const char* chosen = std::getenv("KREL_TEST_PLATFORM_ROOT")) root = chosen;
  }
  std::string current_root() {
    std::lock_guard<std::mutex> hold(mutex);
    return root;
  }
};

// Made on first use, at the latest when the runtime starts; never destroyed, since shut-down (an
// exit-time destructor itself) still reads files.
fixture& the_fixture() {
  static fixture* const made = new fixture();
  return *made;
}

#endif

}  // namespace

std::string process_image_id() {
  const auto* bytes = reinterpret_cast<const unsigned char*>(getauxval(AT_RANDOM));
  if (bytes == nullptr) return {};
  constexpr char digits[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 16; ++i) {
    id += digits[bytes[i] >> 4];
    id += digits[bytes[i] & 0xF];
  }
  return id;
}

#if defined(KREL_PLATFORM_TEST_SEAM)

std::string path(const char* absolute) { return the_fixture().current_root() + absolute; }

std::string vendor_library_directory() { return path(vendor_library_path); }

int get_system_property(const char* name, char (&value)[property_value_size]) {
  const std::string root = the_fixture().current_root();
  if (root.empty()) return get_real_system_property(name, value);
  value[0] = '\0';
  std::ifstream file(root + "/properties/" + name);
  std::string line;
  if (!file.is_open() || !std::getline(file, line)) return -1;
  const std::size_t length = line.copy(value, property_value_size - 1);
  value[length] = '\0';
  return static_cast<int>(length);
}

std::uint64_t monotonic_now_ns() {
  std::uint64_t (*const replaced)() = the_fixture().clock.load(std::memory_order_acquire);
  return replaced != nullptr ? replaced() : real_monotonic_now_ns();
}

namespace testing {

void set_root(std::string root) {
  fixture& the = the_fixture();
  std::lock_guard<std::mutex> hold(the.mutex);
  the.root = std::move(root);
}

std::string root() { return the_fixture().current_root(); }

void set_clock(std::uint64_t (*now_ns)()) { the_fixture().clock.store(now_ns, std::memory_order_release); }

}  // namespace testing

#else

std::string path(const char* absolute) { return absolute; }

std::string vendor_library_directory() { return vendor_library_path; }

int get_system_property(const char* name, char (&value)[property_value_size]) {
  return get_real_system_property(name, value);
}

std::uint64_t monotonic_now_ns() { return real_monotonic_now_ns(); }

#endif

}  // namespace krel::internal::platform
