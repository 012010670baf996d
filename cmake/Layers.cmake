# Each folder under src/ is one layer and one static library; a layer links only the layers
# below it, so an include that goes upwards fails to link.
#
# zentavo_layer(NAME folder DEPENDS ...) collects folder/*.cpp, keeping *_posix.cpp or
# *_win32.cpp for the platform being built.
function(zentavo_layer name)
  cmake_parse_arguments(L "" "" "DEPENDS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_win32\\.cpp$")
  endif()
  add_library(zentavo_${name} STATIC ${sources})
  target_link_libraries(zentavo_${name} PUBLIC zentavo_settings ${L_DEPENDS})
endfunction()
