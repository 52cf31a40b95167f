# The Android log API. On Android it is the system liblog; on Linux, Debian's android-liblog-dev
# provides the same header under /usr/include/android and a liblog that writes to standard error.
find_path(ANDROID_LOG_INCLUDE_DIR android/log.h PATH_SUFFIXES android)
find_library(ANDROID_LOG_LIBRARY NAMES log PATH_SUFFIXES android)
if(NOT ANDROID_LOG_INCLUDE_DIR OR NOT ANDROID_LOG_LIBRARY)
  message(FATAL_ERROR "The Android log API (<android/log.h> and liblog) was not found; "
                      "on Debian install android-liblog-dev (scripts/deps does).")
endif()
# An interface target over the library's path rather than an imported shared library: libkrel.so
# links it privately, and an exported package would otherwise name android::log among the
# dependencies of krel::krel (IMPORTED_LINK_DEPENDENT_LIBRARIES), a target it does not define.
add_library(android::log INTERFACE IMPORTED)
set_target_properties(android::log PROPERTIES
  INTERFACE_LINK_LIBRARIES "${ANDROID_LOG_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${ANDROID_LOG_INCLUDE_DIR}")
get_filename_component(ANDROID_LOG_LIBRARY_DIR "${ANDROID_LOG_LIBRARY}" DIRECTORY)
