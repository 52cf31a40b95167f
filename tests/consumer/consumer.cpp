/*
 * Exercises the package from a separate program: version, string copy, event callbacks and
 * exception hierarchy; the first mismatch ends it with status 1.
 */
#include <krel/events.hh>
#include <krel/exception.hh>
#include <krel/krel.h>

#include <cstdio>
#include <cstring>

int main() {
  // The package's version (CMake or pkg-config) is the library's own.
  if (std::strcmp(krel_version(), KREL_PACKAGE_VERSION) != 0) return 1;
  char copy[8];
  // The expected result 4 leaves out the terminator, which still fits the 8 bytes.
  if (krel_string_copy(copy, "krel", sizeof copy) != 4 || std::strcmp(copy, "krel") != 0) return 1;
  int created = 0;
  krel::events::add_callback<krel::events::task_created>([&](const krel::events::task_created&) { ++created; });
  krel::internal::log::fire_event<krel::events::task_created>(nullptr);
  krel::events::remove_all_callbacks();
  if (created != 1) return 1;
  try {
    throw krel::api_exception("misuse", "include/krel/consumer", 7, "main");
  } catch (const krel::error_exception& caught) {
    std::printf("%s\n", caught.what());
  }
  return 0;
}
