# Warnings and sanitizer flags live in an interface target so every project target shares them
# and nothing leaks into third-party code.
add_library(zentavo_settings INTERFACE)
target_compile_options(zentavo_settings INTERFACE -Wall -Wextra)
if(ZENTAVO_WERROR)
  target_compile_options(zentavo_settings INTERFACE -Werror)
endif()
if(ZENTAVO_SANITIZE)
  target_compile_options(zentavo_settings INTERFACE -fsanitize=${ZENTAVO_SANITIZE} -fno-omit-frame-pointer)
  target_link_options(zentavo_settings INTERFACE -fsanitize=${ZENTAVO_SANITIZE})
endif()
target_include_directories(zentavo_settings INTERFACE ${PROJECT_SOURCE_DIR}/src)
