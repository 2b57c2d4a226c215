#!/usr/bin/env bash
# Installs what is missing, builds, and runs every C++ and Python test and
# the type checks, in the project's Python environment (scripts/common.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
bash scripts/build.sh  # installs what is missing first
need ctest ffmpeg ffprobe
project_python
ctest --test-dir build/wheel --output-on-failure -j "$(nproc)"
bash scripts/ctest-sanitized.sh  # the same C++ tests again, under ASan and UBSan
PYTHON="$PY" bash scripts/typecheck.sh
# pytest exits non-zero when a test fails and with 5 when it collects nothing:
# both fail this script.
"$PY" -m pytest -q "$@"
# The fuzz targets under ASan and UBSan: a brief run of each
# (ORVANE_FUZZ_SECONDS per target; 0 only replays the seeds), where clang is installed.
FUZZ_SKIP_MISSING=1 PYTHON="$PY" bash scripts/fuzz.sh "${ORVANE_FUZZ_SECONDS:-10}"
