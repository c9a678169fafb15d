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

# The sanitized programs are linked at a fixed address: a position-independent one spends a
# good part of its start-up relocating the sanitizers' tables, and the tests start thousands.
if(NORVO_SANITIZE OR NORVO_TSAN OR NORVO_FUZZ)
  add_link_options(-no-pie)
endif()

if(NORVO_TSAN)
  if(NORVO_SANITIZE OR NORVO_FUZZ)
    message(FATAL_ERROR "NORVO_TSAN cannot be combined with NORVO_SANITIZE or NORVO_FUZZ")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(NORVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "NORVO_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Debug information beyond what the build type gives: "lines" keeps line tables only (all that
# sanitizer reports and stack traces need), "none" emits none. Both make builds faster; CI uses
# them. The option comes after the build type's flags on every compile line, so it wins.
if(NORVO_DEBUG_INFO STREQUAL "lines")
  add_compile_options(-g1)
elseif(NORVO_DEBUG_INFO STREQUAL "none")
  add_compile_options(-g0)
elseif(NOT NORVO_DEBUG_INFO STREQUAL "default")
  message(FATAL_ERROR "NORVO_DEBUG_INFO must be default, lines or none, not ${NORVO_DEBUG_INFO}")
endif()

# The linker, when it is not the compiler's default: `make` links with lld, which links the
# large sanitizer programs several times faster than the default ld.bfd.
if(NORVO_LINKER)
  add_link_options(-fuse-ld=${NORVO_LINKER})
endif()
