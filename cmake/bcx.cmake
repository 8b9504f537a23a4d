# One library target per directory, with its dependencies spelled out.
function(bcx_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${BCX_SOURCE_DIR}/recovery-core ${BCX_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# Tests beside the code: one gtest binary per directory.
function(bcx_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE BCX_SOURCE_DIR="${BCX_SOURCE_DIR}")
  # g++ 12 reports impossible overlaps inside std::string and std::vector copies that tests inline
  # heavily (false positives of -Wrestrict, -Warray-bounds, -Wstringop-overread); an assertion macro
  # as the body of an `if`, and records built from their leading fields, are fine in tests.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -Wno-restrict -Wno-array-bounds -Wno-stringop-overread
                                           -Wno-dangling-else -Wno-missing-field-initializers)
  endif()
  # Scans in tests cache snapshots in the build folder, never in the user's own cache.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT
                       "BCX_SOURCE_DIR=${BCX_SOURCE_DIR};XDG_CACHE_HOME=${CMAKE_BINARY_DIR}/test-cache")
endfunction()
