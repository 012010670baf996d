# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the POSIX-threads variant, for
# std::thread). Pass with -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(ZENTAVO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZENTAVO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZENTAVO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZENTAVO_MINGW_TRIPLE}-windres)

# Libraries and headers come from the mingw sysroot and from the prefixes of the cross-built
# dependencies (ZENTAVO_WIN_DEPS_PREFIXES, a list); programs from the build machine.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZENTAVO_WIN_DEPS_PREFIXES)
set(CMAKE_FIND_ROOT_PATH /usr/${ZENTAVO_MINGW_TRIPLE} ${ZENTAVO_WIN_DEPS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 and later: the console's virtual-terminal mode and the socket APIs Asio uses.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00)

# Test programs built for Windows are run through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
