# brelvo_engine_bench(NAME SOURCES src… [GOOGLE_BENCHMARK] [PEER] [NO_UNITY]
#                     [INCLUDES dir…] [LIBS lib…] [DEFINES def…]
#                     [SMALL_CASE [FILTER filter] [PRINTS regex] [LABELS label…]])
# One benchmark of the speech engine, built when BRELVO_BUILD_BENCHMARKS is
# on: linked with the engine, its internals and the engine test kit (whose
# bench_kit.hpp it times and reports with), with its own folder and
# tests/engine/speed (the machine's limits) on the include path.
# GOOGLE_BENCHMARK links Google Benchmark; PEER names the ONNX Runtime
# peer's scripts (onnx_peer.hpp); NO_UNITY compiles the sources one by one.
# SMALL_CASE adds its short ctest case at tiny shapes (brelvo_bench_smoke:
# labels engine-speed-3, newcomers-map (the benchmarks on their kit) and
# LABELS; FILTER is the Google Benchmark filter, none for a benchmark with a
# main of its own; PRINTS what its output must hold for the case to pass, in
# place of its exit status, e.g. the figure a case prints only once it ran).
function(brelvo_engine_bench name)
  cmake_parse_arguments(ARG "GOOGLE_BENCHMARK;PEER;NO_UNITY;SMALL_CASE" "FILTER;PRINTS" "SOURCES;INCLUDES;LIBS;DEFINES;LABELS"
                        ${ARGN})
  if(NOT BRELVO_BUILD_BENCHMARKS)
    return()
  endif()
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "brelvo_engine_bench(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "brelvo_engine_bench(${name}): no SOURCES")
  endif()
  brelvo_split_shared_sources(own shared ${ARG_SOURCES})
  add_executable(${name} ${own})
  if(NOT ARG_NO_UNITY)
    brelvo_unity(${name})
  endif()
  target_compile_options(${name} PRIVATE ${BRELVO_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests/engine/speed
                                             ${PROJECT_SOURCE_DIR}/engine
                                             ${ARG_INCLUDES})
  target_link_libraries(${name} PRIVATE orvikasr orvikasr_internal orvikasr_testkit ${ARG_LIBS})
  if(ARG_GOOGLE_BENCHMARK)
    find_package(benchmark REQUIRED)
    target_link_libraries(${name} PRIVATE benchmark::benchmark)
  endif()
  if(ARG_PEER)
    target_compile_definitions(${name} PRIVATE BRELVO_PEER_SCRIPTS="${PROJECT_SOURCE_DIR}/tests/engine/speed/peer"
                                               BRELVO_PEER_NODE_PATH="${BRELVO_DEPS_DIR}/npm/whisper-vad/node_modules")
  endif()
  if(ARG_DEFINES)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINES})
  endif()
  brelvo_link_shared_sources(${name} ${shared})
  if(ARG_SMALL_CASE)
    brelvo_bench_smoke(${name} "${ARG_FILTER}" LABELS newcomers-map ${ARG_LABELS})
    if(ARG_PRINTS)
      set_tests_properties(${name}.SmallCase PROPERTIES PASS_REGULAR_EXPRESSION "${ARG_PRINTS}")
    endif()
  elseif(ARG_FILTER OR ARG_LABELS OR ARG_PRINTS)
    message(FATAL_ERROR "brelvo_engine_bench(${name}): FILTER, PRINTS and LABELS belong to SMALL_CASE")
  endif()
endfunction()
