#!/bin/sh
# A CI run configures without ccache (its cache starts empty there, so it
# could only cost) and without debug information (nothing in the suite reads
# it, and every link would compress it), a developer's build with ccache
# when it is installed and with line tables: the source tree configured
# twice in WORK_DIR, with CI set and without it.
#
# usage: check_ci_ccache.sh SOURCE_ROOT WORK_DIR
set -eu
root="$1"
work="$2"
rm -rf "$work"
mkdir -p "$work"
configure() {
  cmake -S "$root" -B "$work/$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBRELVO_BUILD_TESTS=OFF -DBRELVO_BUILD_BENCHMARKS=OFF >"$work/$1.log" 2>&1 \
    || { tail -n 20 "$work/$1.log"; echo "configuring ($1) failed"; exit 1; }
}
CI=true configure ci
(unset CI; configure developer)
status=0
if grep -q CCACHE_SLOPPINESS "$work/ci/CMakeFiles/rules.ninja"; then
  echo "a build configured with CI set compiles through ccache"
  status=1
fi
if command -v ccache >/dev/null 2>&1 && ! grep -q CCACHE_SLOPPINESS "$work/developer/CMakeFiles/rules.ninja"; then
  echo "a build configured without CI does not compile through the installed ccache"
  status=1
fi
# The compile flags of the tree's C and C++ objects, one line each.
c_flags_of() {
  awk '/^build / { c = ($0 ~ /: (C|CXX)_COMPILER_/) } c && /^ *FLAGS = / { print }' "$work/$1/build.ninja"
}
if c_flags_of ci | grep -qE -- ' -g[123]? '; then
  echo "a build configured with CI set compiles with debug information"
  status=1
fi
if grep -q -- '--compress-debug-sections' "$work/ci/build.ninja"; then
  echo "a build configured with CI set compresses debug sections it does not have"
  status=1
fi
if ! c_flags_of developer | grep -q -- ' -g1 '; then
  echo "a build configured without CI compiles without line tables"
  status=1
fi
[ "$status" -ne 0 ] || echo "CI compiles without ccache and debug information, a developer's build through ccache with line tables"
rm -rf "$work"
exit "$status"
