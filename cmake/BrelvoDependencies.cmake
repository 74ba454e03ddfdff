# Third-party libraries. Debian packages are found through pkg-config or CMake
# config files; ggml is built from the source that scripts/setup fetched.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(Boost 1.81 REQUIRED)
find_package(BLAS REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
# The desktop shell's platform layer (src/platform/gtk) alone uses these.
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 keybinder-3.0 gio-unix-2.0 libnotify)
# The native player and notifications (src/platform/gtk/media), also without a display.
pkg_check_modules(GST_MEDIA REQUIRED IMPORTED_TARGET gstreamer-1.0 gio-2.0 libnotify)

set(BRELVO_GGML_SOURCE ${BRELVO_DEPS_DIR}/ggml)
if(NOT EXISTS ${BRELVO_GGML_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "ggml source not found in ${BRELVO_GGML_SOURCE}: run scripts/setup first")
endif()

set(GGML_STATIC ON CACHE BOOL "" FORCE)
set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
set(GGML_BLAS ON CACHE BOOL "" FORCE)
set(GGML_BLAS_VENDOR OpenBLAS CACHE STRING "" FORCE)
set(GGML_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(GGML_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
# ggml's compute threads run on OpenMP, except in a thread-sanitized tree:
# libgomp is not instrumented, so the sanitizer cannot see its barriers and
# reports every hand-over between ggml's workers as a race. There ggml uses
# its own thread pool, whose C11 atomics the sanitizer follows.
if(BRELVO_SANITIZE MATCHES "thread")
  set(GGML_OPENMP OFF CACHE BOOL "" FORCE)
else()
  set(GGML_OPENMP ON CACHE BOOL "" FORCE)
endif()
set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
# ggml's CPU kernels are compiled for the machine that builds them (the
# build is from source, so this is the machine that runs them), with ggml's
# tiled matrix kernels on. BRELVO_PORTABLE_ENGINE builds for any x86-64 with
# AVX2 and FMA instead, for binaries that move to other machines.
option(BRELVO_PORTABLE_ENGINE "Build ggml's CPU backend for any AVX2 machine instead of this one" OFF)
set(GGML_LLAMAFILE ON CACHE BOOL "" FORCE)
if(BRELVO_PORTABLE_ENGINE)
  set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
  set(GGML_AVX ON CACHE BOOL "" FORCE)
  set(GGML_AVX2 ON CACHE BOOL "" FORCE)
  set(GGML_FMA ON CACHE BOOL "" FORCE)
  set(GGML_F16C ON CACHE BOOL "" FORCE)
else()
  set(GGML_NATIVE ON CACHE BOOL "" FORCE)
endif()
add_subdirectory(${BRELVO_GGML_SOURCE} ${CMAKE_BINARY_DIR}/_ggml EXCLUDE_FROM_ALL SYSTEM)
# GCC 12 takes its own AVX-512 reduction intrinsics for reads of
# uninitialised values wherever ggml's kernels call them (thousands of lines
# of a false positive in every build log); those two warnings are off there.
target_compile_options(ggml-cpu PRIVATE
  $<$<OR:$<COMPILE_LANG_AND_ID:C,GNU>,$<COMPILE_LANG_AND_ID:CXX,GNU>>:-Wno-uninitialized -Wno-maybe-uninitialized>)
if(BRELVO_SANITIZE MATCHES "undefined")
  # ggml's GGUF writer hands an empty array's data pointer (null) to fwrite
  # with a length of 0: harmless, but the non-null check would stop every
  # test that writes a file holding an empty array.
  target_compile_options(ggml-base PRIVATE -fno-sanitize=nonnull-attribute)
endif()
if(BRELVO_FUZZ)
  # The fuzz build instruments what reads outside bytes (ggml's GGUF reader
  # and the engine's loaders); ggml's compute kernels are left without
  # sanitizers and coverage, optimised, so the tree builds in a fraction of
  # the time and a test's tensor work stays quick.
  target_compile_options(ggml-cpu PRIVATE -fno-sanitize=all -O1)
endif()

set(BRELVO_SQLITE_VEC_PATH ${BRELVO_DEPS_DIR}/sqlite-vec/vec0.so)
