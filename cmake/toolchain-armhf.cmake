# 32-bit ARM, the device's processor family: Debian's arm-linux-gnueabihf
# cross compiler, the programs run under qemu-arm. The link takes the C and
# C++ run-time libraries from the cross root and the others from Debian's
# armhf multiarch packages (libsodium-dev:armhf in /usr/lib/arm-linux-gnueabihf).
#
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
#
# GoogleTest is built from Debian's googletest sources into the build
# (cmake/ArmhfGoogleTest.cmake); ./dev test-armhf installs everything.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CEDEV_ARMHF_TRIPLE arm-linux-gnueabihf)
set(CEDEV_ARMHF_ROOT /usr/${CEDEV_ARMHF_TRIPLE})
set(CMAKE_C_COMPILER ${CEDEV_ARMHF_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${CEDEV_ARMHF_TRIPLE}-g++)
# Large-file calls: under qemu-user the kernel is 64-bit and hands out
# 64-bit directory offsets, which the 32-bit readdir refuses (EOVERFLOW), so
# a folder would read as empty. The note that GCC 7.1 changed how some
# aggregates are passed on ARM concerns code built before it; all of ours is
# built by one compiler.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -Wno-psabi")

# CTest, gtest_discover_tests and custom commands that name a built target
# run it through this; script tests get it as CEDEV_EMULATOR. No -L to the
# cross root: its loader is of an older glibc release than the multiarch
# libc6:armhf that libsodium's package brings, a mix that crashes at the
# first thread. Without -L the programs load the multiarch loader and
# libraries alone (libstdc++6:armhf for the C++ library).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)

# "/" for the multiarch packages: with CMAKE_LIBRARY_ARCHITECTURE set from
# the compiler, libraries are looked for in /usr/lib/arm-linux-gnueabihf,
# never in the host's /usr/lib/x86_64-linux-gnu.
set(CMAKE_FIND_ROOT_PATH ${CEDEV_ARMHF_ROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config runs on the host: point it at the armhf .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${CEDEV_ARMHF_TRIPLE}/pkgconfig:/usr/share/pkgconfig)

# No armhf build of Google Benchmark is packaged.
set(CEDEV_BENCH OFF CACHE BOOL "Build the benchmarks" FORCE)

set(CMAKE_PROJECT_hallicor_system_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/ArmhfGoogleTest.cmake)
