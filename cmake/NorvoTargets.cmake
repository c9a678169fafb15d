# Helpers that declare tests, benchmarks and fuzz targets the same way everywhere.
#
#   norvo_add_test(NAME SOURCES a.cpp b.cpp LIBS x y)
#   norvo_add_bench(NAME SOURCES a.cpp LIBS x)
#   norvo_add_fuzzer(NAME SOURCES a.cpp LIBS x)
#
# Tests get the test-data directory as NORVO_TESTDATA_DIR (the repository's testdata/). When
# NORVO_TEST_DIRS names folders, only the tests of those folders are built (the ThreadSanitizer
# build runs those of the code that starts threads).

function(norvo_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT NORVO_TESTS)
    return()
  endif()
  if(NORVO_TEST_DIRS)
    file(RELATIVE_PATH _dir "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT _dir IN_LIST NORVO_TEST_DIRS)
      return()
    endif()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} norvo::testing GTest::gmock GTest::gtest_main
                                        norvo_settings norvo_warnings)
  if(NORVO_FUZZ)
    # The fuzz targets share this build; the tests themselves are never fuzzed, and the coverage
    # instrumentation only slows their build.
    target_compile_options(${name} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
  target_compile_definitions(${name} PRIVATE
    NORVO_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/testdata")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "NORVO_TESTDATA_DIR=${PROJECT_SOURCE_DIR}/testdata")
endfunction()

function(norvo_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT NORVO_BENCH)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main
                                        norvo_settings norvo_warnings)
  set_property(GLOBAL APPEND PROPERTY NORVO_BENCHES ${name})
endfunction()

function(norvo_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT NORVO_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} norvo_settings norvo_warnings)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY NORVO_FUZZERS ${name})
endfunction()
