# Shared build helpers: one static library per source folder, one test executable per library.

set(TALLOWGATE_WARNINGS -Wall -Wextra -Wno-unused-parameter)

function(tallowgate_apply_options target)
  target_compile_options(${target} PRIVATE ${TALLOWGATE_WARNINGS})
  if(TALLOWGATE_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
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
  # Tests run programs and scripts from the staged tree: building a suite stages the resources.
  add_dependencies(${_exe} tallowgate_resources)
  # Sanitizer runs skip leaks that are known to lie inside system libraries (tests/lsan.supp).
  # Full malloc stacks let the suppressions name a library function: those libraries have no
  # frame pointers.
  set(_sanitizer_environment "")
  if(TALLOWGATE_SANITIZE)
    set(_sanitizer_environment ENVIRONMENT
        "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:fast_unwind_on_malloc=0")
  endif()
  gtest_discover_tests(${_exe}
    TEST_FILTER "-*PeerTest.*"
    PROPERTIES LABELS unit TIMEOUT 120 ${_sanitizer_environment}
    DISCOVERY_TIMEOUT 60)
  gtest_discover_tests(${_exe}
    TEST_FILTER "*PeerTest.*"
    PROPERTIES LABELS peer TIMEOUT 300 ${_sanitizer_environment}
    DISCOVERY_TIMEOUT 60)
endfunction()

# tallowgate_benchmark(<name> <sources>... DEPS <targets>...)
function(tallowgate_benchmark name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  tallowgate_apply_options(${name})
endfunction()
