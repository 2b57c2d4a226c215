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
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
# -O1 keeps the run quick and the reports exact; assertions stay on.
cmake -S . -B "$out" "${gen[@]}" -DCMAKE_CXX_COMPILER="$CXX" -DORVANE_SANITIZE=ON -DORVANE_BUILD_TESTS=ON \
  -DORVANE_BUILD_PYTHON=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" >/dev/null
mkdir -p "$out"
echo "ctest-sanitized: building the C++ tests with $(basename "$CXX"), ASan and UBSan in $out"
if ! cmake --build "$out" --parallel "$jobs" >"$out/build.log" 2>&1; then
  cat "$out/build.log"
  echo "ctest-sanitized: the build failed" >&2
  exit 1
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$out" --output-on-failure -j "$jobs"
