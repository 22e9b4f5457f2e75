# hovar_library(name SOURCES a.cpp ... [DEPS lib ...])
#   One static library per component or service. Sources named *_test.cpp are
#   never passed here; use hovar_test for them.
function(hovar_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# The test programs share one precompiled header: GoogleTest, the JSON library (which most of
# the headers under test include) and the standard headers most tests use. Parsing them took a
# quarter of a test file's compile, and the test files are half of every build. The header is
# built with the tests' own flags, which every test program keeps: a program whose flags
# differ would not use it, and -Winvalid-pch makes that a warning (an error under HOVAR_WERROR).
function(_hovar_test_pch)
  if(TARGET hovar_test_pch)
    return()
  endif()
  add_library(hovar_test_pch OBJECT ${PROJECT_SOURCE_DIR}/tests/support/test_pch.cpp)
  target_link_libraries(hovar_test_pch PRIVATE GTest::gtest nlohmann_json::nlohmann_json
    Threads::Threads)
  target_compile_options(hovar_test_pch PRIVATE -O0)
  target_precompile_headers(hovar_test_pch PRIVATE
    <gtest/gtest.h> <nlohmann/json.hpp>
    <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <fstream> <functional>
    <future> <map> <memory> <mutex> <optional> <set> <sstream> <string> <thread> <vector>)
endfunction()

# hovar_test(name SOURCES a_test.cpp ... [DEPS lib ...] [LABELS l ...] [TIMEOUT s] [COST s]
#            [SPLIT Suite ...])
#   One GoogleTest executable, registered with CTest. COST, the test's usual run time in
#   seconds, makes a fresh build directory start the long tests first, so that they do not
#   run alone at the end of a parallel run. SPLIT runs each named suite as a CTest test of its
#   own, "name.Suite", with a bound of its own and beside the others; "name" runs the rest.
function(hovar_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;COST" "SOURCES;DEPS;LABELS;SPLIT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  # The code under test keeps the build's optimisation; the test's own files, mostly
  # GoogleTest macros, build two to three times faster unoptimised.
  target_compile_options(${name} PRIVATE -O0)
  _hovar_test_pch()
  target_precompile_headers(${name} REUSE_FROM hovar_test_pch)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(tests ${name})
  if(ARG_SPLIT)
    set(rest "")
    foreach(suite ${ARG_SPLIT})
      add_test(NAME ${name}.${suite} COMMAND ${name} --gtest_filter=${suite}.*)
      list(APPEND tests ${name}.${suite})
      string(APPEND rest ":${suite}.*")
    endforeach()
    string(SUBSTRING "${rest}" 1 -1 rest)
    add_test(NAME ${name} COMMAND ${name} --gtest_filter=-${rest})
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set_tests_properties(${tests} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "HOVAR_SOURCE_DIR=${PROJECT_SOURCE_DIR};HOVAR_BINARY_DIR=${PROJECT_BINARY_DIR};HOVAR_SANITIZE=${HOVAR_SANITIZE}")
  # "unit" selects the GoogleTest programs, for the ThreadSanitizer run among others.
  set_tests_properties(${tests} PROPERTIES LABELS "unit;${ARG_LABELS}")
  set_property(GLOBAL APPEND PROPERTY HOVAR_UNIT_TESTS ${name})
  if(ARG_COST)
    set_tests_properties(${tests} PROPERTIES COST ${ARG_COST})
  endif()
endfunction()

# Adds every immediate sub-folder that has a CMakeLists.txt, so each component
# or service folder is self-contained and needs no edit elsewhere to be built.
macro(hovar_add_subdirectories)
  file(GLOB _children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _children)
  foreach(_child ${_children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endmacro()

# hovar_script_test(name script [LABELS l ...] [TIMEOUT s] [COST s])
#   An end-to-end test written as a bash script beside this call; exit code 77
#   marks it skipped (for instance when a peer is missing), which fails the run
#   under CI (tests/support/run_test.sh).
function(hovar_script_test name script)
  cmake_parse_arguments(ARG "" "TIMEOUT;COST" "LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_test(NAME ${name}
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/support/run_test.sh ${name} bash ${CMAKE_CURRENT_SOURCE_DIR}/${script})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} SKIP_RETURN_CODE 77
    ENVIRONMENT "HOVAR_SOURCE_DIR=${PROJECT_SOURCE_DIR};HOVAR_BINARY_DIR=${PROJECT_BINARY_DIR};HOVAR_SANITIZE=${HOVAR_SANITIZE}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  if(ARG_COST)
    set_tests_properties(${name} PROPERTIES COST ${ARG_COST})
  endif()
endfunction()
