# vessolin_library(<name> [DEPS <targets>...])
# One static library per subsystem folder, built from every .cpp beside it.
function(vessolin_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    # A folder with headers only so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# vessolin_tests(<library>)
# One test binary per library, from <folder>/tests/*.cpp, run by CTest.
function(vessolin_tests library)
  if(NOT VESSOLIN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS" ${ARGN})
  # A library whose tests wait on slow peers (a media server's index) asks
  # for a longer bound per test.
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT sources)
    return()
  endif()
  set(test ${library}_tests)
  # Every binary checks at its end that no process it started is left.
  add_executable(${test} ${sources} ${PROJECT_SOURCE_DIR}/common/tests/suite/OwnProcessCheck.cpp)
  target_link_libraries(${test} PRIVATE ${library} ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${test} PRIVATE
    TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests"
    PROJECT_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    PROJECT_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Parameterised cases are named by their generators, not by a dump of the
  # parameter's bytes.
  if(VESSOLIN_TSAN)
    # scripts/test.sh --tsan selects the binaries by this prefix.
    gtest_discover_tests(${test} DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES TEST_PREFIX "${library}." PROPERTIES TIMEOUT 900)
  else()
    gtest_discover_tests(${test} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  endif()
endfunction()

# vessolin_fuzz(<name> [DEPS <targets>...])
# A libFuzzer target fuzz_<name> from fuzz/<name>.cpp; its seed corpus is fuzz/corpus/<name>/.
function(vessolin_fuzz name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(fuzz_${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
endfunction()
