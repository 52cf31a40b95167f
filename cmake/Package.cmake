# Installation: libkrel.so, the public headers, the CMake package krel::krel and krel.pc.
include(CMakePackageConfigHelpers)

# The include directory reaches krel::krel through the target's INSTALL_INTERFACE alone.
install(TARGETS krel EXPORT krelTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The 16-byte compare-and-swap serves the library's own queues and needs its compile options.
install(DIRECTORY include/krel DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} PATTERN cas16.hh EXCLUDE)

set(KREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/krel)
install(EXPORT krelTargets NAMESPACE krel:: DESTINATION ${KREL_CMAKE_DIR})
configure_package_config_file(cmake/krelConfig.cmake.in ${PROJECT_BINARY_DIR}/krelConfig.cmake
  INSTALL_DESTINATION ${KREL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/krelConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/krelConfig.cmake ${PROJECT_BINARY_DIR}/krelConfigVersion.cmake
  DESTINATION ${KREL_CMAKE_DIR})

# The .pc file finds the prefix from its own place, so the installed tree can move.
file(RELATIVE_PATH KREL_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
configure_file(cmake/krel.pc.in ${PROJECT_BINARY_DIR}/krel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/krel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
