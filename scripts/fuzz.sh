#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang under ASan and UBSan and runs
# each one for a bounded time from a seed corpus generated here.
#   Usage: scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]    (default: 60, all)
# SECONDS_PER_TARGET 0 only replays the seeds and the kept corpus once.
# The build, the growing corpus and any crash inputs stay under $FUZZ_OUT
# (default build/fuzz); the script fails when a target finds a fault (its
# input is kept as artifacts/<target>/crash-... there: give that file to
# $FUZZ_OUT/fuzz/fuzz_<target> to replay it).
# The build uses every processor unless CMAKE_BUILD_PARALLEL_LEVEL says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
secs=${1:-60}
shift || true
bash scripts/install-deps.sh
project_python
need cmake
CXX=${FUZZ_CXX:-$(command -v clang++ || command -v clang++-14 || true)}
if [ -z "$CXX" ] || ! compgen -G "$("$CXX" --print-runtime-dir)/libclang_rt.fuzzer-*.a" >/dev/null; then
  # FUZZ_SKIP_MISSING=1 (the test script sets it) makes a missing toolchain a note, not a failure.
  echo "fuzz.sh: clang++ with libFuzzer not found (apt-get install clang libclang-rt-14-dev)" >&2
  [ "${FUZZ_SKIP_MISSING:-0}" = 1 ] && exit 0
  exit 2
fi
ALL=(imx zip color manifest host_json identity request_stream audio)
if [ $# -gt 0 ]; then targets=("$@"); else targets=("${ALL[@]}"); fi

out=${FUZZ_OUT:-build/fuzz}
configure_sanitized "$out" "$CXX" -DORVANE_BUILD_FUZZERS=ON -DORVANE_BUILD_TESTS=OFF
build_quietly "$out" "${targets[*]/#/fuzz_} under ASan and UBSan" --target "${targets[@]/#/fuzz_}"

rm -rf "$out/seeds"
"$PY" fuzz/make_seeds.py "$out/seeds"
export TMPDIR="$PWD/$out/tmp"
mkdir -p "$TMPDIR"
sanitizer_options

failed=()
for t in "${targets[@]}"; do
  corpus="$out/corpus/$t" artifacts="$out/artifacts/$t"
  mkdir -p "$corpus" "$artifacts"
  log="$out/logs/$t.log"
  mkdir -p "$(dirname "$log")"
  if [ "$secs" -eq 0 ]; then
    args=(-runs=0)
  else
    # New inputs found go to the corpus; the seeds are only read.
    args=(-max_total_time="$secs" -max_len=16384 -timeout=30 -rss_limit_mb=2560 -print_final_stats=1)
  fi
  if "$out/fuzz/fuzz_$t" "${args[@]}" -artifact_prefix="$artifacts/" "$corpus" "$out/seeds/$t" >"$log" 2>&1; then
    echo "fuzz_$t: $(grep -Eo '^Done [0-9]+ runs in [0-9]+ second' "$log" | tail -1 || echo done), no fault"
  else
    echo "fuzz_$t: FAULT (see $log and $artifacts/)"
    grep -E 'ERROR|SUMMARY|runtime error' "$log" | head -5 || true
    failed+=("$t")
  fi
done
rm -rf "$TMPDIR"
[ ${#failed[@]} -eq 0 ] || { echo "fuzz.sh: faults in: ${failed[*]}" >&2; exit 1; }
