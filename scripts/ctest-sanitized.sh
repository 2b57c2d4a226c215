#!/usr/bin/env bash
# Builds the C++ unit tests with every core under AddressSanitizer and
# UndefinedBehaviorSanitizer (the CMake option ORVANE_SANITIZE) and runs them.
# clang is used when it is installed with its sanitizer runtime, else g++;
# SANITIZE_CXX chooses another compiler. The build stays in $SANITIZE_OUT
# (default build/sanitize), so a second run only recompiles what changed.
# Build jobs: CMAKE_BUILD_PARALLEL_LEVEL, else every processor.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
need cmake ctest
CXX=${SANITIZE_CXX:-}
if [ -z "$CXX" ]; then
  for c in clang++ clang++-14; do
    if command -v "$c" >/dev/null &&
       compgen -G "$("$c" --print-runtime-dir)/libclang_rt.asan-*.a" >/dev/null; then
      CXX=$(command -v "$c")
      break
    fi
  done
fi
CXX=${CXX:-g++}
command -v "$CXX" >/dev/null || { echo "ctest-sanitized.sh: no C++ compiler $CXX (apt-get install g++ or clang)" >&2; exit 2; }
out=${SANITIZE_OUT:-build/sanitize}
configure_sanitized "$out" "$CXX" -DORVANE_SANITIZE=ON -DORVANE_BUILD_TESTS=ON
build_quietly "$out" "the C++ tests with $(basename "$CXX"), ASan and UBSan"
sanitizer_options
ctest --test-dir "$out" --output-on-failure -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
