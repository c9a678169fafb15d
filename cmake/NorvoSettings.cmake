# Shared compile settings as INTERFACE targets: every library links norvo_settings publicly (its
# users compile with the same language level) and norvo_warnings privately.
add_library(norvo_settings INTERFACE)
target_compile_features(norvo_settings INTERFACE cxx_std_20)
target_compile_definitions(norvo_settings INTERFACE $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)

add_library(norvo_warnings INTERFACE)
target_compile_options(norvo_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Werror=switch>
  $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<BOOL:${NORVO_WERROR}>>:-Werror>)

if(NORVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

if(NORVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "NORVO_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
