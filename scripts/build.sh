#!/usr/bin/env bash
# Builds and installs the orvane package (extension modules included) into the
# current Python environment. The CMake tree stays in build/wheel, so a second
# run only recompiles what changed and ctest can run from it.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
"$PY" -m pip install -q --root-user-action=ignore --no-build-isolation \
  -C build-dir=build/wheel -C cmake.define.ORVANE_BUILD_TESTS=ON .
