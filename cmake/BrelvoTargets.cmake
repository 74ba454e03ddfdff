# Helpers shared by every target of the project.

set(BRELVO_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

# Precompiled headers: the third-party and standard headers that most files
# parse, compiled once and reused by every target of a kind (the libraries;
# the test suites, which build with other flags). Only outside headers go in,
# so the layer check still sees every project include. A file that cannot use
# them (another language standard) sets SKIP_PRECOMPILE_HEADERS.
# Off by default: measured with g++ 12, a file using the 120-150 MB header
# image costs more CPU (user about +30 %, system about twice) than the same
# file parsing its own includes, small files most of all.
option(BRELVO_PCH "Precompile the common headers" OFF)
set(BRELVO_LIBRARY_PCH <nlohmann/json.hpp> <fmt/format.h> <algorithm> <chrono> <filesystem> <functional>
    <map> <memory> <mutex> <optional> <string> <string_view> <unordered_map> <vector>)
set(BRELVO_TEST_PCH ${BRELVO_LIBRARY_PCH} <gtest/gtest.h> <gmock/gmock.h> <thread>)

# Unity builds: a target's sources compile in batches of a few files each, so
# the headers they share are parsed once per batch instead of once per file.
# Batches are fixed groups in source order, so an edit recompiles one batch
# and ccache keeps hitting the others. A file that cannot share a unit
# (another language standard, macros of its own) sets
# SKIP_UNITY_BUILD_INCLUSION; files with their own compile flags stay out
# by themselves.
option(BRELVO_UNITY "Compile each target's sources in batches (unity build)" ON)
set(BRELVO_UNITY_BATCH 8 CACHE STRING "Source files per unity batch")
function(brelvo_unity target)
  if(BRELVO_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                                               UNITY_BUILD_BATCH_SIZE ${BRELVO_UNITY_BATCH})
  endif()
endfunction()

# The target whose precompiled headers the libraries reuse; made on first use
# so that it sees the libraries' compile flags.
function(brelvo_pch_holder holder headers)
  if(TARGET ${holder})
    return()
  endif()
  set(src ${PROJECT_BINARY_DIR}/pch/${holder}.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// Holds the shared precompiled headers.\n")
  endif()
  add_library(${holder} OBJECT ${src})
  target_compile_options(${holder} PRIVATE ${BRELVO_WARNINGS})
  target_link_libraries(${holder} PRIVATE nlohmann_json::nlohmann_json fmt::fmt ${ARGN})
  target_precompile_headers(${holder} PRIVATE ${headers})
endfunction()

# brelvo_library(NAME [SOURCE_ROOT] SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library whose headers sit beside its sources and are named after
# its folder: lib/models/db/sqlite.hpp is "models/db/sqlite.hpp".
#
# Each library sees only its own headers and those of the libraries it links:
# its include root is a folder of the build tree holding one link, named after
# the library's folder, to the library's sources. A header of a layer the
# library does not link is therefore not found, so the direction of
# dependencies is checked by the compiler itself. SOURCE_ROOT makes the
# library's folder itself the include root (the shell: "commands/…").
function(brelvo_library name)
  cmake_parse_arguments(ARG "SOURCE_ROOT" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(ARG_SOURCE_ROOT)
    set(root ${CMAKE_CURRENT_SOURCE_DIR})
  else()
    get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    set(root ${PROJECT_BINARY_DIR}/include/${name})
    file(MAKE_DIRECTORY ${root})
    if(NOT EXISTS ${root}/${folder})
      file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
    endif()
  endif()
  if(NOT ARG_SOURCES)
    # A module whose sources are not written yet still links as a dependency.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${root})
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_LIBS})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${root})
  target_compile_options(${name} PRIVATE ${BRELVO_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  brelvo_unity(${name})
  if(BRELVO_PCH)
    brelvo_pch_holder(brelvo_library_pch "${BRELVO_LIBRARY_PCH}")
    target_precompile_headers(${name} REUSE_FROM brelvo_library_pch)
  endif()
endfunction()

# brelvo_test_suite(NAME LABEL label... SOURCES ... LIBS ...)
# One GoogleTest binary per area; each test case becomes a CTest test that
# carries the suite's labels, so `ctest -L label` runs one area (a suite
# that also holds an issue's tests carries that issue's label too).
function(brelvo_test_suite name)
  cmake_parse_arguments(ARG "" "" "LABEL;SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  set(suite_env)
  if(ARG_ENVIRONMENT)
    set(suite_env ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${BRELVO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} brelvo_testkit GTest::gtest GTest::gmock)
  brelvo_unity(${name})
  if(BRELVO_PCH)
    # An executable holder: test suites build position-independent executables.
    if(NOT TARGET brelvo_test_pch)
      set(src ${PROJECT_BINARY_DIR}/pch/brelvo_test_pch.cpp)
      if(NOT EXISTS ${src})
        file(WRITE ${src} "int main() { return 0; }\n")
      endif()
      add_executable(brelvo_test_pch ${src})
      target_compile_options(brelvo_test_pch PRIVATE ${BRELVO_WARNINGS})
      target_link_libraries(brelvo_test_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt GTest::gtest GTest::gmock)
      target_precompile_headers(brelvo_test_pch PRIVATE ${BRELVO_TEST_PCH})
    endif()
    target_precompile_headers(${name} REUSE_FROM brelvo_test_pch)
  endif()
  list(GET ARG_LABEL 0 first_label)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    PROPERTIES LABELS ${first_label} ${suite_env}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  # The discovery flattens its properties, so a list of labels cannot travel
  # through it: a script of the suite's own, read by CTest after the
  # discovered tests, gives each of them every label.
  list(LENGTH ARG_LABEL label_count)
  if(label_count GREATER 1)
    set(labels_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${labels_script}"
         "foreach(test_name IN LISTS ${name}_TESTS)\n"
         "  set_tests_properties(\"\${test_name}\" PROPERTIES LABELS \"${ARG_LABEL}\")\n"
         "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_script}")
  endif()
endfunction()
