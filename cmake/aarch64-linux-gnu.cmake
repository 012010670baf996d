# Cross-compiling for Linux on AArch64 with Debian's aarch64-linux-gnu toolchain; the arm64
# libraries come from Debian's multiarch packages (/usr/lib/aarch64-linux-gnu), headers from
# /usr/include. Pass with -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Libraries only from the arm64 folders, never the build machine's; programs from the build
# machine. Headers are shared between the architectures in /usr/include.
set(CMAKE_FIND_ROOT_PATH /usr/lib/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# Test programs built for AArch64 run under qemu-user; the arm64 loader and libraries are the
# multiarch ones, where qemu finds them by their usual paths.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64)
