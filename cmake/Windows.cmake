# The Windows program, cross-built with mingw-w64 (cmake/mingw-w64-x86_64.cmake): one static
# .exe that needs no DLL beside the system's. libcurl, OpenSSL and nghttp2 come from the
# prefixes scripts/windows/build-deps.sh builds; Boost is header-only here.

# Boost's headers from the build machine, through a folder that holds only a link to them:
# putting /usr/include itself on the path would pull in glibc's headers.
set(ZENTAVO_BOOST_HEADERS /usr/include/boost CACHE PATH "Boost headers for the Windows build")
set(zentavo_boost_dir ${PROJECT_BINARY_DIR}/boost-include)
file(MAKE_DIRECTORY ${zentavo_boost_dir})
file(CREATE_LINK ${ZENTAVO_BOOST_HEADERS} ${zentavo_boost_dir}/boost SYMBOLIC)
target_include_directories(zentavo_settings SYSTEM INTERFACE ${zentavo_boost_dir})

# windows.h without winsock.h (Asio brings winsock2.h) and without the min/max macros.
target_compile_definitions(zentavo_settings INTERFACE WIN32_LEAN_AND_MEAN NOMINMAX
                                                      CURL_STATICLIB NGHTTP2_STATICLIB)
# -static: otherwise the program needs libwinpthread-1.dll and the GCC runtime DLLs.
# GCC ignores `#pragma comment(lib, ...)`, so every system library is named here: sockets
# (ws2_32, mswsock), random bytes (bcrypt), certificate stores (crypt32).
target_link_options(zentavo_settings INTERFACE -static)
target_link_libraries(zentavo_settings INTERFACE ws2_32 mswsock bcrypt crypt32 shell32)

# zlib (for libcurl) as a static library too; a folder configured before this choice may
# still cache the DLL's import library.
set(ZLIB_USE_STATIC_LIBS ON)
if(ZLIB_LIBRARY_RELEASE MATCHES "\\.dll\\.a$")
  unset(ZLIB_LIBRARY_RELEASE CACHE)
endif()

# The static libcrypto needs the socket and certificate-store libraries after it on the link
# line, which its imported target does not say.
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)
