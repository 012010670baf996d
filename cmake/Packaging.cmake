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
  install(FILES completions/_zentavo DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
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
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "run CUDA programs on simulated GPUs through the Zentavo service")
set(CPACK_PACKAGE_DESCRIPTION
    "zentavo sends CUDA files or folders as one submission to a remote service that compiles\n"
    "and runs them on simulated GPUs, streams what the remote program prints and forwards\n"
    "what is typed to it. It also lists the simulated GPU models, shows the CUDA version of a\n"
    "simulation mode and upgrades itself.\n"
    "\n"
    "The package also holds zentavo-local-service, a local stand-in for the service that\n"
    "compiles with the machine's nvcc and runs programs natively, for offline work.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_GENERATOR DEB)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Libraries the executable links come from dpkg-shlibdeps. libcurl is opened at run time, so
  # dpkg-shlibdeps cannot see it; 7.85.0 brought CURLOPT_PROTOCOLS_STR, the newest call we use.
  # The trusted roots (and OpenSSL's default paths to them, for the statically linked OpenSSL of
  # the WebSocket) come with ca-certificates; without them the default service is unreachable.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0), ca-certificates")
  # Only the local service needs these (its sandbox needs --disable-userns, new in bubblewrap 0.8).
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3, python3-websockets, bubblewrap (>= 0.8)")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nvidia-cuda-toolkit")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # Debian keeps manual pages compressed; `cmake --install` leaves them as they are.
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/CompressManPages.cmake)
endif()
include(CPack)
