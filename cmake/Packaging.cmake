# Where `cmake --install` puts things, and the Debian package `cpack -G DEB` makes of them.
include(GNUInstallDirs)

# Folders get the usual mode whatever the umask of the person packaging.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS zentavo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(UNIX)
  install(FILES doc/zentavo.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES completions/zentavo.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME zentavo)
  # zsh's own fpath holds <prefix>/share/zsh/site-functions (for /usr/local, say); under /usr,
  # the package's prefix, vendor-completions is Debian's folder for what packages install. The
  # prefix is known only when installing (cpack installs under /usr), so the choice is made then.
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(zentavo_zsh_dir vendor-completions)
    else()
      set(zentavo_zsh_dir site-functions)
    endif()
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/zsh/\${zentavo_zsh_dir}\"
         TYPE FILE FILES \"${PROJECT_SOURCE_DIR}/completions/_zentavo\")")
  install(FILES completions/zentavo.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

  set(ZENTAVO_SERVICE_DIR ${CMAKE_INSTALL_DATADIR}/zentavo/local-service)
  install(DIRECTORY tools/local-service/ DESTINATION ${ZENTAVO_SERVICE_DIR}
          FILES_MATCHING PATTERN "*.py" PATTERN "README.md"
          PATTERN "__pycache__" EXCLUDE)
  # The launcher finds the service relative to itself, so a staged or relocated tree works too.
  file(RELATIVE_PATH ZENTAVO_SERVICE_FROM_BIN /${CMAKE_INSTALL_BINDIR} /${ZENTAVO_SERVICE_DIR})
  configure_file(cmake/zentavo-local-service.in zentavo-local-service @ONLY)
  install(PROGRAMS ${PROJECT_BINARY_DIR}/zentavo-local-service DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(CPACK_PACKAGE_NAME zentavo)
set(CPACK_PACKAGE_VENDOR "Zentavo")
set(CPACK_PACKAGE_CONTACT "Zentavo maintainers <maintainers@zentavo.dev>")
# The packaging's own revision of this version: the package is zentavo_<version>-<release>.
set(ZENTAVO_DEBIAN_RELEASE 1)

if(UNIX)
  # The licence in Debian's machine-readable form, and the package's change log, compressed as
  # Debian wants it (gzip -9n: no name or time stamp, so the bytes do not change between builds).
  configure_file(cmake/debian/changelog.in changelog.Debian @ONLY)
  execute_process(COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/changelog.Debian
                  OUTPUT_FILE ${PROJECT_BINARY_DIR}/changelog.Debian.gz RESULT_VARIABLE gzipped)
  if(NOT gzipped EQUAL 0)
    message(FATAL_ERROR "gzip changelog.Debian failed")
  endif()
  install(FILES cmake/debian/copyright ${PROJECT_BINARY_DIR}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zentavo)
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "run CUDA programs on simulated GPUs through the Zentavo service")
# Lines of at most 79 characters once the control file indents them.
set(CPACK_PACKAGE_DESCRIPTION
    "zentavo sends CUDA files or folders as one submission to a remote service\n"
    "that compiles and runs them on simulated GPUs, streams what the remote\n"
    "program prints and forwards what is typed to it. It also lists the simulated\n"
    "GPU models, shows the CUDA version of a simulation mode and upgrades itself.\n"
    "\n"
    "The package also holds zentavo-local-service, a local stand-in for the\n"
    "service for offline work, which runs the kernels in a functional simulator\n"
    "on the CPU (or natively, compiled by the machine's nvcc).")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_GENERATOR DEB)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE ${ZENTAVO_DEBIAN_RELEASE})
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Libraries the executable links come from dpkg-shlibdeps. libcurl is opened at run time, so
  # dpkg-shlibdeps cannot see it; 7.85.0 brought CURLOPT_PROTOCOLS_STR, the newest call we use.
  # The trusted roots (and OpenSSL's default paths to them, for the statically linked OpenSSL of
  # the WebSocket) come with ca-certificates; without them the default service is unreachable.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0), ca-certificates")
  # Only the local service needs these (its sandbox needs --disable-userns, new in bubblewrap 0.8,
  # and python3-seccomp for its system-call filter; the simulator's driver compiles programs
  # with g++ and links them with Boost.Context).
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
      "python3, python3-websockets, python3-seccomp, bubblewrap (>= 0.8), g++, libboost-context1.81-dev")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nvidia-cuda-toolkit")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # Debian keeps manual pages compressed; `cmake --install` leaves them as they are.
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/CompressManPages.cmake)
endif()
include(CPack)
