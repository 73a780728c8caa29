# Shared build helpers: one static library per source folder, one test executable per library.

set(TALLOWGATE_WARNINGS -Wall -Wextra -Wno-unused-parameter)

function(tallowgate_apply_options target)
  target_compile_options(${target} PRIVATE ${TALLOWGATE_WARNINGS})
  if(TALLOWGATE_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# tallowgate_light_options(<target> [<options>...])
# Test programs, their fixtures, benchmarks and the reviewers' tools carry line tables only (-g1:
# file and line in backtraces and for breakpoints, no variables or types), where the libraries and
# programs a user runs keep full debug information. Extra options (the test suites pass -O1: their
# code only drives the libraries, which stay compiled as the program is) follow. Together they
# halve what a test source costs to compile. Only the optimized build with debug information gets
# them; the sanitizer build keeps its own.
function(tallowgate_light_options target)
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" AND NOT TALLOWGATE_SANITIZE)
    target_compile_options(${target} PRIVATE -g1 ${ARGN})
  endif()
endfunction()

# tallowgate_library(<name> [DEPS <targets>...])
# Builds every .cpp in the current folder into a static library named <name>. The library's
# public include root is src/, so code includes "platform/foundation/Value.h", "model/QMSConnection.h".
function(tallowgate_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  add_library(${name} STATIC ${_sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  tallowgate_apply_options(${name})
endfunction()

# tallowgate_tests(<library> [DEPS <targets>...])
# Builds every .cpp in the current folder into <library>_tests and registers its tests with CTest.
# Test suites whose name ends in "PeerTest" start real programs and carry the label "peer"; all
# others carry "unit".
function(tallowgate_tests library)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(_exe ${library}_tests)
  add_executable(${_exe} ${_sources})
  set_target_properties(${_exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  target_link_libraries(${_exe} PRIVATE ${library} ${ARG_DEPS} tallowgate_test_support GTest::gtest GTest::gmock)
  tallowgate_apply_options(${_exe})
  tallowgate_light_options(${_exe} -O1)
  # Tests run programs and scripts from the staged tree: building a suite stages the resources.
  add_dependencies(${_exe} tallowgate_resources)
  # Sanitizer runs skip leaks that are known to lie inside system libraries (tests/lsan.supp).
  # Suppressions can name such a library, not a function in it: those libraries have no frame
  # pointers, and full malloc stacks (fast_unwind_on_malloc=0) make every allocation of a test
  # dozens of times slower (key derivation in OpenSSL allocates on each of its iterations).
  # The sanitizers make CPU-bound tests (key derivation, QR codes) several times slower, so
  # their limits grow by the same factor.
  set(_sanitizer_environment "")
  set(_unit_timeout 120)
  set(_peer_timeout 300)
  if(TALLOWGATE_SANITIZE)
    set(_sanitizer_environment ENVIRONMENT
        "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp")
    set(_unit_timeout 360)
    set(_peer_timeout 600)
  endif()
  gtest_discover_tests(${_exe}
    TEST_FILTER "-*PeerTest.*"
    PROPERTIES LABELS unit TIMEOUT ${_unit_timeout} ${_sanitizer_environment}
    DISCOVERY_TIMEOUT 60)
  gtest_discover_tests(${_exe}
    TEST_FILTER "*PeerTest.*"
    PROPERTIES LABELS peer TIMEOUT ${_peer_timeout} ${_sanitizer_environment}
    DISCOVERY_TIMEOUT 60)
endfunction()

# tallowgate_benchmark(<name> <sources>... DEPS <targets>...)
function(tallowgate_benchmark name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  tallowgate_apply_options(${name})
  tallowgate_light_options(${name})
endfunction()

# tallowgate_test_paths(<target> <NAME> <path> [<NAME> <path>]...)
# Gives a test program the paths it reads at run time (golden images in the sources, staged
# programs, fixtures): each NAME is a macro for a `const char[]` holding its path (generator
# expressions allowed). The paths live in one generated source file per program, not in compile
# definitions: a definition would differ between two clones of the sources and make every source
# file of the program miss the compile cache, where now only that one file does.
function(tallowgate_test_paths target)
  set(_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}_paths")
  set(_header "// Generated by cmake/Tallowgate.cmake: the paths this test program reads.\n#pragma once\n")
  set(_source "// Generated by cmake/Tallowgate.cmake: the paths of this build.\n")
  while(ARGN)
    list(POP_FRONT ARGN _name _path)
    string(REPLACE "\\" "\\\\" _path "${_path}")
    string(REPLACE "\"" "\\\"" _path "${_path}")
    string(APPEND _header "extern const char tallowgate_path_${_name}[];\n#define ${_name} tallowgate_path_${_name}\n")
    string(APPEND _source "extern const char tallowgate_path_${_name}[] = \"${_path}\";\n")
  endwhile()
  file(GENERATE OUTPUT "${_dir}/TestPaths.h" CONTENT "${_header}")
  file(GENERATE OUTPUT "${_dir}/TestPaths.cpp" CONTENT "${_source}")
  target_sources(${target} PRIVATE "${_dir}/TestPaths.cpp")
  # Every source of the program sees the names; the header is the same in every clone.
  target_compile_options(${target} PRIVATE "SHELL:-include \"${_dir}/TestPaths.h\"")
endfunction()
