# Cross build for Linux on 64-bit Arm with Debian's cross compiler (g++-aarch64-linux-gnu). The arm64
# libraries come from Debian's multiarch packages (after `dpkg --add-architecture arm64`), which
# install under /usr/lib/aarch64-linux-gnu where the cross compiler and CMake look for them. Programs
# link against the cross packages' C library (/usr/aarch64-linux-gnu) and run under qemu-user.
#
#   cmake --preset arm64      (or -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake)
#
# An Android build uses the NDK's own toolchain file instead (see the README).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
# Selects the arm64 directories among Debian's multiarch ones when CMake looks for libraries and packages.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The baseline of Android's arm64-v8a ABI: plain ARMv8.0, without the large-system extensions (LSE)
# of ARMv8.1, which some cores still in use (Cortex-A53, A57, A72) lack.
set(CMAKE_C_FLAGS_INIT "-march=armv8-a")
set(CMAKE_CXX_FLAGS_INIT "-march=armv8-a")

# At run time the guest's root is the host's own: the arm64 loader and libraries of the multiarch
# packages (libc6:arm64, libstdc++6:arm64, which liblog needs anyway) lie where an arm64 Debian has
# them. Prefixing the cross packages' directory instead (-L /usr/aarch64-linux-gnu) would mix its
# loader with the multiarch C library, whose private interface differs: threads hang at creation.
# The explicit "-L /" keeps qemu from looking in its default prefix, /etc/qemu-binfmt/aarch64.
#
# The tests run on the baseline core, an ARMv8.0 Cortex-A53, where the outline atomics take their
# exclusive-pair paths; KREL_EMULATOR_WITH_LSE emulates a Cortex-A76 (ARMv8.2, with LSE) for the
# tests of the paths that such cores take (`cas`, `casp`, `ldadd`...).
find_program(KREL_QEMU_AARCH64 qemu-aarch64)
if(KREL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KREL_QEMU_AARCH64} -L / -cpu cortex-a53)
  set(KREL_EMULATOR_WITH_LSE ${KREL_QEMU_AARCH64} -L / -cpu cortex-a76)
endif()
