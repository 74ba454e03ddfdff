# The narrower CPU path of ggml's kernels, for the tests.
#
# ggml's CPU backend is compiled for the build machine (-march=native), so on
# an AVX-512 machine every ggml kernel takes its AVX-512 form and the AVX2
# forms that most machines run are never tested there. When the build
# machine has more than AVX2, `brelvo_ggml_cpu_avx2` is a second build of
# the same backend for plain AVX2 machines (the flags of ggml's own
# "haswell" variant), and a suite declared with CPU_PATHS gets a second
# binary, `<suite>_avx2`: the suite's own object files linked with that
# backend in place of the native one. Its tests carry the prefix "avx2.",
# the label portable-suite besides the suite's own, and the switches that
# narrow the other kernels the same way (ORVIKASR_CPU_ISA=avx2 for the
# engine's own, OPENBLAS_CORETYPE=Haswell for OpenBLAS's).
#
# The second backend costs one more compile of ggml's CPU sources; the
# variants cost one link each. An AVX2 build machine (or
# BRELVO_PORTABLE_ENGINE) already builds the AVX2 path and makes neither.

# True when `-march=native` on this machine goes beyond AVX2.
function(brelvo_native_beyond_avx2 out)
  set(${out} OFF PARENT_SCOPE)
  if(BRELVO_PORTABLE_ENGINE OR NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    return()
  endif()
  execute_process(COMMAND ${CMAKE_C_COMPILER} -march=native -dM -E -x c /dev/null
                  OUTPUT_VARIABLE macros ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND macros MATCHES "#define (__AVX512F__|__AVXVNNI__|__AVX512VNNI__) 1")
    set(${out} ON PARENT_SCOPE)
  endif()
endfunction()

# ggml-cpu's sources, include folders, definitions and options (its own and
# those of its folder), with the architecture flags of a plain AVX2 machine
# in place of -march=native.
function(brelvo_add_ggml_cpu_avx2)
  get_target_property(src_dir ggml-cpu SOURCE_DIR)
  get_target_property(sources ggml-cpu SOURCES)
  set(abs_sources)
  foreach(s IN LISTS sources)
    if(IS_ABSOLUTE "${s}")
      list(APPEND abs_sources "${s}")
    else()
      list(APPEND abs_sources "${src_dir}/${s}")
    endif()
  endforeach()
  add_library(brelvo_ggml_cpu_avx2 STATIC EXCLUDE_FROM_ALL ${abs_sources})
  get_directory_property(dir_defs DIRECTORY ${src_dir} COMPILE_DEFINITIONS)
  get_directory_property(dir_opts DIRECTORY ${src_dir} COMPILE_OPTIONS)
  foreach(prop INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_FEATURES)
    get_target_property(v ggml-cpu ${prop})
    if(v)
      set_property(TARGET brelvo_ggml_cpu_avx2 PROPERTY ${prop} "${v}")
    endif()
  endforeach()
  get_target_property(opts ggml-cpu COMPILE_OPTIONS)
  if(NOT opts)
    set(opts)
  endif()
  list(REMOVE_ITEM opts -march=native)
  set_property(TARGET brelvo_ggml_cpu_avx2 PROPERTY COMPILE_OPTIONS
               ${dir_opts} ${opts} -msse4.2 -mf16c -mfma -mbmi2 -mavx -mavx2)
  target_compile_definitions(brelvo_ggml_cpu_avx2 PRIVATE ${dir_defs}
                             GGML_SSE42 GGML_F16C GGML_FMA GGML_BMI2 GGML_AVX GGML_AVX2)
  get_target_property(libs ggml-cpu LINK_LIBRARIES)
  if(libs MATCHES "OpenMP::")
    # ggml imported these in its own folder only.
    find_package(OpenMP REQUIRED COMPONENTS C CXX)
  endif()
  if(libs)
    target_link_libraries(brelvo_ggml_cpu_avx2 PRIVATE ${libs})
  endif()
  # The language levels of ggml's own folder.
  set_target_properties(brelvo_ggml_cpu_avx2 PROPERTIES POSITION_INDEPENDENT_CODE ON C_STANDARD 11 C_EXTENSIONS ON
                                                        CXX_STANDARD 17 CXX_EXTENSIONS OFF)
endfunction()

# The usual names of a suite's numeric references (comparisons with a numpy
# pass, committed torch or ONNX Runtime values, a reference computation in
# the test): the filter a suite's NUMERIC_TESTS starts from.
set(BRELVO_NUMERIC_TESTS "*Numpy*:*Reference*:*Torch*:*Onnx*")

brelvo_native_beyond_avx2(BRELVO_CPU_PATHS)
if(BRELVO_CPU_PATHS)
  brelvo_add_ggml_cpu_avx2()
  message(STATUS "ggml's CPU kernels: native, and a second build for AVX2 machines for the suites' avx2 variants")
endif()

# The AVX2 build of executable `child`, for the variants of the suites that
# start it as a child process (their CHILD_PROCESSES): `<child>_avx2`
# beside it, its objects linked with the AVX2 backend as a suite's variant
# is, and depending on what it depends on, so that the files it looks for
# beside itself are there. Called where `child` is defined, after its
# dependencies are added.
function(brelvo_cpu_path_child child)
  if(NOT BRELVO_CPU_PATHS)
    return()
  endif()
  add_executable(${child}_avx2 $<TARGET_OBJECTS:${child}>)
  get_target_property(libs ${child} LINK_LIBRARIES)
  target_link_libraries(${child}_avx2 PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,brelvo_ggml_cpu_avx2>" ${libs})
  get_target_property(out ${child} RUNTIME_OUTPUT_DIRECTORY)
  if(out)
    set_target_properties(${child}_avx2 PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${out})
  endif()
  # What the child needs beside it at run time.
  get_target_property(deps ${child} MANUALLY_ADDED_DEPENDENCIES)
  if(deps)
    add_dependencies(${child}_avx2 ${deps})
  endif()
endfunction()

# The AVX2 variant of suite `name` (see above): its objects, the AVX2
# backend linked whole before everything else, so that its definitions are
# the ones the link takes and no member of the native backend is pulled in.
#
# With `filter` (a GoogleTest filter), the variant runs only the tests it
# selects: a suite whose numeric references are a few of its tests checks
# those on the AVX2 path without running the rest twice.
#
# `long`, an optional sixth argument, is the suite's LONG_TESTS.
#
# `children` names the executables the suite's tests start as child
# processes (say brelvo-invoke): a relinked test binary leaves them on the
# native path, so the variant starts their AVX2 builds instead
# (`brelvo_cpu_path_child`), whose paths its tests find in the environment
# variable <NAME>_PATH (brelvo-invoke: BRELVO_INVOKE_PATH).
function(brelvo_cpu_path_variant name label env filter children)
  if(NOT BRELVO_CPU_PATHS)
    return()
  endif()
  set(variant ${name}_avx2)
  add_executable(${variant} $<TARGET_OBJECTS:${name}>)
  get_target_property(libs ${name} LINK_LIBRARIES)
  target_link_libraries(${variant} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,brelvo_ggml_cpu_avx2>" ${libs})
  get_target_property(dir ${name} BINARY_DIR)
  set(child_env)
  foreach(child IN LISTS children)
    add_dependencies(${variant} ${child}_avx2)
    string(TOUPPER "${child}_PATH" var)
    string(REPLACE "-" "_" var "${var}")
    list(APPEND child_env "${var}=$<TARGET_FILE:${child}_avx2>")
  endforeach()
  set(labels ${label} portable-suite)
  list(REMOVE_DUPLICATES labels)
  gtest_discover_tests(${variant}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES
    TEST_PREFIX "avx2."
    TEST_FILTER "${filter}"
    TEST_LIST ${variant}_TESTS
    WORKING_DIRECTORY ${dir})
  set(variant_env ORVIKASR_CPU_ISA=avx2 OPENBLAS_CORETYPE=Haswell ${child_env} ${env})
  set(long)
  if(ARGC GREATER 5)
    set(long "${ARGV5}")
  endif()
  brelvo_label_discovered_tests(${variant} ${variant}_TESTS "${labels}" "${variant_env}" "" "${long}")
endfunction()
