# Finds the official BLAKE3 C sources that Debian's librust-blake3-dev installs and builds them
# into a static library, BLAKE3::blake3, with the SIMD back ends this processor family has. When
# several versions are installed the newest is taken.
file(GLOB _blake3_candidates "/usr/share/cargo/registry/blake3-*/c/blake3.c")
if(_blake3_candidates)
  list(SORT _blake3_candidates COMPARE NATURAL ORDER DESCENDING)
  list(GET _blake3_candidates 0 _blake3_c)
  get_filename_component(BLAKE3_SOURCE_DIR "${_blake3_c}" DIRECTORY)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(BLAKE3 REQUIRED_VARS BLAKE3_SOURCE_DIR
  REASON_FAILURE_MESSAGE "the BLAKE3 C sources (/usr/share/cargo/registry/blake3-*/c/) come \
from the Debian package librust-blake3-dev: install it (scripts/install-deps.sh does)")

if(BLAKE3_FOUND AND NOT TARGET BLAKE3::blake3)
  set(_d "${BLAKE3_SOURCE_DIR}")
  set(_srcs "${_d}/blake3.c" "${_d}/blake3_dispatch.c" "${_d}/blake3_portable.c")
  set(_defs)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
    list(APPEND _srcs
      "${_d}/blake3_sse2_x86-64_unix.S" "${_d}/blake3_sse41_x86-64_unix.S"
      "${_d}/blake3_avx2_x86-64_unix.S" "${_d}/blake3_avx512_x86-64_unix.S")
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
    list(APPEND _srcs "${_d}/blake3_neon.c")
    list(APPEND _defs BLAKE3_USE_NEON=1)
  else()
    list(APPEND _defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
  endif()
  add_library(blake3_c STATIC ${_srcs})
  set_target_properties(blake3_c PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_definitions(blake3_c PRIVATE ${_defs})
  target_include_directories(blake3_c SYSTEM PUBLIC "${_d}")
  # Third-party code: no project warnings, and no fuzzer instrumentation of its assembly.
  target_compile_options(blake3_c PRIVATE -w)
  add_library(BLAKE3::blake3 ALIAS blake3_c)
endif()
