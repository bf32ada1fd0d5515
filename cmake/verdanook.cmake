# Project-wide compile settings and the helpers every folder uses.

add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wno-missing-field-initializers)
if(VERDANOOK_WERROR)
  add_compile_options(-Werror)
endif()
add_compile_definitions(_GNU_SOURCE _FILE_OFFSET_BITS=64)

if(VERDANOOK_SANITIZE STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VERDANOOK_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VERDANOOK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VERDANOOK_SANITIZE must be '', 'asan' or 'tsan'")
endif()
if(VERDANOOK_FUZZ)
  # Every library is instrumented; only the fuzz targets link the libFuzzer driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# verdanook_public_headers(<target> <folder>...): the target's own include
# directory, holding links to the headers of each <folder> (relative to the
# project root, not recursive) under their usual names ("core/store.h").
# Nothing else is in it, so a module that includes a header of a library it
# does not link fails to build.
function(verdanook_public_headers target)
  get_target_property(type ${target} TYPE)
  set(scope PUBLIC)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  endif()
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${root})
  foreach(folder IN LISTS ARGN)
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${folder}/*.h)
    file(MAKE_DIRECTORY ${root}/${folder})
    foreach(header IN LISTS headers)
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${header} ${root}/${header} SYMBOLIC)
    endforeach()
  endforeach()
  target_include_directories(${target} ${scope} ${root})
endfunction()

# verdanook_library(<name>): a static library from every .cc in the calling
# folder that is not a test, exposing that folder's headers.
function(verdanook_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER sources EXCLUDE REGEX "_test\\.cc$")
  add_library(${name} STATIC ${sources})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  verdanook_public_headers(${name} ${folder})
endfunction()

# verdanook_test_build(<target>): test code is compiled without
# optimization. It drives the optimized libraries, and optimizing it took
# most of the build's time.
function(verdanook_test_build target)
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$")
    target_compile_options(${target} PRIVATE -O0)
  endif()
  # Every test source includes GoogleTest: parsed once per test executable,
  # it takes about a tenth off the build's CPU time.
  target_precompile_headers(${target} PRIVATE <gtest/gtest.h>)
endfunction()

# CTest labels, so a run can pick a kind of test (ctest -L unit):
#   unit      a library's own code in the test process (what ./test quick runs)
#   process   runs built programs or real peers on this machine
#   vm        boots the QEMU test guest
#   interop   checks our formats or protocols against another implementation
#   window    the desktop window under Xvfb or WebDriver
#   boundaries  the module boundary builds

# The executables with unit tests, all that `./test quick` builds.
if(VERDANOOK_TESTS)
  add_custom_target(unit-tests)
endif()

# verdanook_test_labels(<target> <label> [<label> <suite-regex>]...): labels
# the cases gtest_discover_tests found in <target>: <label> for each, unless
# its suite (or "Suite\\.Case") matches a later regex, whose label it takes
# (the last match wins). Call it after gtest_discover_tests, whose list it
# reads.
function(verdanook_test_labels target default)
  if(default STREQUAL "unit" OR "unit" IN_LIST ARGN)
    add_dependencies(unit-tests ${target})
  endif()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  set(body "foreach(test IN LISTS ${target}_TESTS)\n  set(label ${default})\n")
  while(ARGN)
    list(POP_FRONT ARGN label regex)
    if(NOT regex)
      message(FATAL_ERROR "verdanook_test_labels(${target}): '${label}' has no suite pattern")
    endif()
    # "Suite.Case", or "Prefix/Suite.Case/Param" for parameterized suites;
    # a pattern names whole suites, or single cases as Suite\\.Case. Its
    # backslashes are doubled for the quoted string in the script.
    string(REPLACE "\\" "\\\\" regex "${regex}")
    string(APPEND body "  if(test MATCHES \"^([^/.]*/)?(${regex})([./]|$)\")\n    set(label ${label})\n  endif()\n")
  endwhile()
  string(APPEND body "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \${label})\nendforeach()\n")
  file(WRITE ${script} "${body}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# verdanook_tests(<name> LIBS ... [LABELS <label> [<label> <suite-regex>]...]):
# one GoogleTest executable from the folder's *_test.cc files, registered
# case by case with CTest and labelled as verdanook_test_labels does (unit
# when no LABELS are given).
function(verdanook_tests name)
  if(NOT VERDANOOK_TESTS)
    return()
  endif()
  cmake_parse_arguments(arg "" "" "LIBS;LABELS" ${ARGN})
  if(NOT arg_LABELS)
    set(arg_LABELS unit)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  verdanook_test_build(${name})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} verdanook_testing GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VERDANOOK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  verdanook_test_labels(${name} ${arg_LABELS})
endfunction()
