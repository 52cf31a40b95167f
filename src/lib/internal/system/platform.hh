#pragma once

// The platform underneath start-up, power control and core affinity: system files (sysfs,
// procfs), the system-property getter, the directory of the vendor's libraries, the monotonic clock
// and the identity of the process image.
//
//   std::ifstream online(platform::path("/sys/devices/system/cpu/cpu1/online"));
//   char board[platform::property_value_size];
//   if (platform::get_system_property("ro.board.platform", board) > 2) ...
//
// The archive that the tests link is built with KREL_PLATFORM_TEST_SEAM: there the system files and
// the vendor directory lie below a fixture root (taken from KREL_TEST_PLATFORM_ROOT when the runtime
// starts, or set by a test), properties are read from "<root>/properties/<name>", and the clock can
// be replaced. libkrel.so has none of this: it always reads the real system and never consults the
// environment for a path.

#include <cstddef>
#include <cstdint>
#include <string>

namespace krel::internal::platform {

// The longest property value, terminator included.
constexpr std::size_t property_value_size = 92;

// The path under which the system file at `absolute` is read.
std::string path(const char* absolute);

// The directory of the vendor's libraries, ending in '/'.
std::string vendor_library_directory();

// Reads a system property into value; returns its length, or -1 when the platform has no property
// getter. The value is always terminated.
int get_system_property(const char* name, char (&value)[property_value_size]);

// Nanoseconds of the monotonic clock.
std::uint64_t monotonic_now_ns();

// The 16 random bytes that the kernel gives every new process image at exec (AT_RANDOM), as 32
// hexadecimal digits: the same for every copy of the library in one image, and for a child made by
// fork without exec, which holds its parent's image; empty where the platform does not give them.
std::string process_image_id();

#if defined(KREL_PLATFORM_TEST_SEAM)
namespace testing {
// Reads system files, properties and vendor libraries below root from now on; "" means the real
// system.
void set_root(std::string root);
std::string root();
// Replaces the monotonic clock; null restores it.
void set_clock(std::uint64_t (*now_ns)());
}  // namespace testing
#endif

}  // namespace krel::internal::platform
