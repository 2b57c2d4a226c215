#!/usr/bin/env bash
# Installs what is missing, builds, and runs every C++ and Python test and
# the type checks.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
bash scripts/install-deps.sh
bash scripts/build.sh
ctest --test-dir build/wheel --output-on-failure -j "$(nproc)"
bash scripts/typecheck.sh
# pytest exits non-zero when a test fails and with 5 when it collects nothing:
# both fail this script.
"$PY" -m pytest -q "$@"
