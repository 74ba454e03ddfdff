# Helpers shared by every target of the project.

set(BRELVO_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

# Precompiled headers: the third-party and standard headers that most files
# parse, compiled once and reused by every target of a kind (the libraries;
# the test suites, which build with other flags). Only outside headers go in,
# so the layer check still sees every project include. A file that cannot use
# them (another language standard) sets SKIP_PRECOMPILE_HEADERS.
# The libraries' image is off by default: measured with g++ 12, a library
# file using the 120-150 MB header image costs more CPU (user about +30 %,
# system about twice) than the same file parsing its own includes, small
# files most of all. The test suites' image (gtest and gmock besides) is on
# with GCC: every test unit takes it, as all of them compile with its flags
# (tests/CMakeLists.txt), and a clean build then costs about 5 % less CPU
# (2,183 against 2,296 user-seconds, built side by side).
option(BRELVO_PCH "Precompile the common headers of the libraries" OFF)
set(brelvo_test_pch_default OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(brelvo_test_pch_default ON)
endif()
option(BRELVO_TEST_PCH "Precompile the common headers of the test suites" ${brelvo_test_pch_default})
set(BRELVO_LIBRARY_PCH <nlohmann/json.hpp> <fmt/format.h> <algorithm> <chrono> <filesystem> <functional>
    <map> <memory> <mutex> <optional> <string> <string_view> <unordered_map> <vector>)
set(BRELVO_TEST_PCH_HEADERS ${BRELVO_LIBRARY_PCH} <gtest/gtest.h> <gmock/gmock.h> <thread>)

# Unity builds: a target's sources compile in batches of a few files each, so
# the headers they share are parsed once per batch instead of once per file.
# Batches are fixed groups in source order, so an edit recompiles one batch
# and ccache keeps hitting the others. 32 files a batch: measured with
# ccache off, a clean build costs about 13 % less CPU than with 8 (the
# engine, lib/core and the shell parse their headers a quarter as often;
# most test suites hold fewer files and are one unit either way), while an
# edit of one source recompiles up to 32 files. A file that cannot share a unit
# (another language standard, macros of its own) sets
# SKIP_UNITY_BUILD_INCLUSION; files with their own compile flags stay out
# by themselves.
option(BRELVO_UNITY "Compile each target's sources in batches (unity build)" ON)
set(BRELVO_UNITY_BATCH 32 CACHE STRING "Source files per unity batch")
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

# brelvo_test_suite(NAME LABEL label... SOURCES ... LIBS ... [ENVIRONMENT ...]
#                   [CPU_PATHS | NUMERIC_TESTS filter] [CHILD_PROCESSES exe...]
#                   [TIMEOUT seconds] [LONG_TESTS regex...])
# One GoogleTest binary per area; each test case becomes a CTest test that
# carries the suite's labels, so `ctest -L label` runs one area (a suite that
# also holds an issue's tests carries that issue's label too). CPU_PATHS adds the
# suite's AVX2 variant where the build makes one (cmake/BrelvoCpuPaths.cmake):
# for short suites whose results depend on the kernels the CPU selects.
# NUMERIC_TESTS adds the variant for only the tests a GoogleTest filter
# selects: the suite's numeric references (`BRELVO_NUMERIC_TESTS` is the
# filter of their usual names; a suite adds its other ones after a colon).
# CHILD_PROCESSES names the executables whose numeric results the suite
# checks by starting them (brelvo-invoke): the variant starts their AVX2
# builds, so that what they compute runs on the AVX2 path too.
# Labels and environment of discovered tests: GoogleTest's discovery
# flattens a list given as one property value, so these are set by a script
# CTest runs after the discovery's own, over the tests it found (`list_var`).
# Every test of a suite whose name ends in "Threads" (the families'
# thread-count tests) carries portable-suite besides `labels`.
# An optional fifth argument is the tests' timeout in seconds (for suites
# that drive a window or child processes, which a loaded machine slows far
# more than the default allows). An optional sixth is a list of regular
# expressions over the suite's test names (without the "avx2." of a
# variant): the tests it matches run long and start before the others.
# CTest starts the tests of a run in the order of their cost, which a clean
# tree knows from nothing but this property; a long test started among the
# last holds the run up alone at its end (on two cores a whole minute).
function(brelvo_label_discovered_tests target list_var labels env)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  set(threads_labels ${labels} portable-suite)
  list(REMOVE_DUPLICATES threads_labels)
  set(env_props)
  if(env)
    set(env_props "ENVIRONMENT [==[${env}]==]")
  endif()
  if(ARGC GREATER 4 AND NOT "${ARGV4}" STREQUAL "")
    string(APPEND env_props " TIMEOUT ${ARGV4}")
  endif()
  set(long_match "")
  if(ARGC GREATER 5 AND NOT "${ARGV5}" STREQUAL "")
    string(REPLACE ";" "|" long "${ARGV5}")
    set(long_match "
  if(test MATCHES [==[^(avx2\\.)?(${long})$]==])
    set_tests_properties(\"\${test}\" PROPERTIES COST 1000)
  endif()")
  endif()
  file(GENERATE OUTPUT ${script} CONTENT "\
foreach(test IN LISTS ${list_var})
  if(test MATCHES \"Threads\\\\.\")
    set_tests_properties(\"\${test}\" PROPERTIES LABELS [==[${threads_labels}]==] ${env_props})
  else()
    set_tests_properties(\"\${test}\" PROPERTIES LABELS [==[${labels}]==] ${env_props})
  endif()${long_match}
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# Test sources that several executables list (fixtures, the model writers
# of the engine's suites, the harness's client) compile once: each becomes an
# object library of its own that every executable listing it links in place
# of compiling it again. Which sources
# these are is `BRELVO_SHARED_TEST_SOURCES` (paths from the source root, set
# in tests/CMakeLists.txt); build.test_sources_compile_once reports any other
# test source compiled into two targets. The object library takes the include
# folders, definitions and options of the first executable that lists the
# source, and the libraries that executable links so far: every executable
# listing it compiled it with the same ones before.
#
# brelvo_split_shared_sources(own_var shared_var sources...)
function(brelvo_split_shared_sources own_var shared_var)
  set(own)
  set(shared)
  foreach(src IN LISTS ARGN)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    if(rel IN_LIST BRELVO_SHARED_TEST_SOURCES)
      list(APPEND shared ${abs})
    else()
      list(APPEND own ${src})
    endif()
  endforeach()
  set(${own_var} ${own} PARENT_SCOPE)
  set(${shared_var} ${shared} PARENT_SCOPE)
endfunction()

# brelvo_link_shared_sources(target sources...): `sources` are absolute paths
# of shared test sources.
function(brelvo_link_shared_sources target)
  foreach(abs IN LISTS ARGN)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    string(MAKE_C_IDENTIFIER "brelvo_shared_${rel}" lib)
    if(NOT TARGET ${lib})
      add_library(${lib} OBJECT EXCLUDE_FROM_ALL ${abs})
      set_target_properties(${lib} PROPERTIES
        INCLUDE_DIRECTORIES "$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>"
        COMPILE_DEFINITIONS "$<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>"
        COMPILE_OPTIONS "$<TARGET_PROPERTY:${target},COMPILE_OPTIONS>")
      get_target_property(libs ${target} LINK_LIBRARIES)
      if(libs)
        # Another shared source's objects reach the executable through its own
        # library only.
        list(FILTER libs EXCLUDE REGEX "^brelvo_shared_")
        target_link_libraries(${lib} PRIVATE ${libs})
      endif()
      # The image carries GoogleTest's definitions: a source of a target
      # without it (the fuzz replays) parses its own headers.
      if(BRELVO_TEST_PCH AND TARGET brelvo_test_pch AND "GTest::gtest" IN_LIST libs)
        target_precompile_headers(${lib} REUSE_FROM brelvo_test_pch)
        target_compile_options(${lib} PRIVATE -Werror=invalid-pch)
      endif()
    endif()
    target_link_libraries(${target} PRIVATE ${lib})
  endforeach()
endfunction()

# brelvo_test_executable(NAME sources...): a test executable of its own
# (a benchmark, a helper the tests start); its shared sources are linked once
# the folder has given it its libraries.
function(brelvo_test_executable name)
  brelvo_split_shared_sources(own shared ${ARGN})
  add_executable(${name} ${own})
  if(shared)
    # The paths go in as bracket arguments: a clone's folder may hold spaces.
    set(args "[==[${name}]==]")
    foreach(src IN LISTS shared)
      string(APPEND args " [==[${src}]==]")
    endforeach()
    cmake_language(EVAL CODE "cmake_language(DEFER CALL brelvo_link_shared_sources ${args})")
  endif()
endfunction()

function(brelvo_test_suite name)
  cmake_parse_arguments(ARG "CPU_PATHS" "NUMERIC_TESTS;TIMEOUT" "LABEL;SOURCES;LIBS;ENVIRONMENT;CHILD_PROCESSES;LONG_TESTS"
                        ${ARGN})
  brelvo_split_shared_sources(own shared ${ARG_SOURCES})
  add_executable(${name} ${own})
  target_compile_options(${name} PRIVATE ${BRELVO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} brelvo_testkit brelvo_testkit_environment GTest::gtest GTest::gmock)
  brelvo_unity(${name})
  # The shared image is C++ only: a suite with C sources parses its own.
  set(c_sources ${ARG_SOURCES})
  list(FILTER c_sources INCLUDE REGEX "\\.c$")
  if(BRELVO_TEST_PCH AND NOT c_sources)
    # An executable holder: test code compiles as position-independent
    # executables do, object libraries and kits included.
    if(NOT TARGET brelvo_test_pch)
      set(src ${PROJECT_BINARY_DIR}/pch/brelvo_test_pch.cpp)
      if(NOT EXISTS ${src})
        file(WRITE ${src} "int main() { return 0; }\n")
      endif()
      add_executable(brelvo_test_pch ${src})
      target_compile_options(brelvo_test_pch PRIVATE ${BRELVO_WARNINGS})
      target_link_libraries(brelvo_test_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt GTest::gtest GTest::gmock)
      target_precompile_headers(brelvo_test_pch PRIVATE ${BRELVO_TEST_PCH_HEADERS})
    endif()
    target_precompile_headers(${name} REUSE_FROM brelvo_test_pch)
    # An image GCC refuses would only be parsed again, silently: fail instead.
    target_compile_options(${name} PRIVATE -Werror=invalid-pch)
  endif()
  brelvo_link_shared_sources(${name} ${shared})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    # Listing the tests is quick, but a machine loaded far past its cores
    # can take longer than GoogleTest's default of 5 seconds to start it.
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES
    TEST_LIST ${name}_TESTS
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  brelvo_label_discovered_tests(${name} ${name}_TESTS "${ARG_LABEL}" "${ARG_ENVIRONMENT}" "${ARG_TIMEOUT}"
                                "${ARG_LONG_TESTS}")
  if(ARG_CPU_PATHS AND ARG_NUMERIC_TESTS)
    message(FATAL_ERROR "${name}: CPU_PATHS runs every test on the AVX2 path already; drop NUMERIC_TESTS")
  endif()
  if(ARG_CPU_PATHS)
    brelvo_cpu_path_variant(${name} "${ARG_LABEL}" "${ARG_ENVIRONMENT}" "" "${ARG_CHILD_PROCESSES}"
                            "${ARG_LONG_TESTS}")
  elseif(ARG_NUMERIC_TESTS)
    brelvo_cpu_path_variant(${name} "${ARG_LABEL}" "${ARG_ENVIRONMENT}" "${ARG_NUMERIC_TESTS}"
                            "${ARG_CHILD_PROCESSES}" "${ARG_LONG_TESTS}")
  elseif(ARG_CHILD_PROCESSES)
    message(FATAL_ERROR "${name}: CHILD_PROCESSES chooses what an AVX2 variant starts; declare CPU_PATHS or NUMERIC_TESTS")
  endif()
endfunction()

# One short case of a benchmark at its small shapes (BRELVO_BENCH_SMALL=1),
# run by ctest so that the benchmarks keep running, not only compiling; the
# ONNX peer's graphs go into the build tree. `filter` is the Google
# Benchmark filter ("" for a benchmark with a main of its own); LABELS are
# added to engine-speed-3. The case runs in a temporary folder of its own
# and fails when it leaves anything there (whatever else it must print).
function(brelvo_bench_smoke target filter)
  cmake_parse_arguments(ARG "" "" "LABELS" ${ARGN})
  set(run ${PROJECT_SOURCE_DIR}/tests/testkit/own_tmpdir.sh)
  if(NOT filter STREQUAL "")
    add_test(NAME ${target}.SmallCase COMMAND ${run} $<TARGET_FILE:${target}> --benchmark_filter=${filter})
  else()
    add_test(NAME ${target}.SmallCase COMMAND ${run} $<TARGET_FILE:${target}>)
  endif()
  set_tests_properties(${target}.SmallCase PROPERTIES LABELS "engine-speed-3;${ARG_LABELS}"
    ENVIRONMENT "BRELVO_BENCH_SMALL=1;BRELVO_ONNX_PEER_DIR=${PROJECT_BINARY_DIR}/onnx-peer-2"
    FAIL_REGULAR_EXPRESSION "left in the temporary folder: ")
endfunction()
