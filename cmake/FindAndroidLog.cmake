# The Android log API. On Android it is the system liblog; on Linux, Debian's android-liblog-dev
# provides the same header under /usr/include/android and a liblog that writes to standard error.
find_path(ANDROID_LOG_INCLUDE_DIR android/log.h PATH_SUFFIXES android)
find_library(ANDROID_LOG_LIBRARY NAMES log PATH_SUFFIXES android)
if(NOT ANDROID_LOG_INCLUDE_DIR OR NOT ANDROID_LOG_LIBRARY)
  message(FATAL_ERROR "The Android log API (<android/log.h> and liblog) was not found; "
                      "on Debian install android-liblog-dev (scripts/deps does).")
endif()
add_library(android::log SHARED IMPORTED)
set_target_properties(android::log PROPERTIES
  IMPORTED_LOCATION "${ANDROID_LOG_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${ANDROID_LOG_INCLUDE_DIR}")
get_filename_component(ANDROID_LOG_LIBRARY_DIR "${ANDROID_LOG_LIBRARY}" DIRECTORY)
