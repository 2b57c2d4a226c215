#!/usr/bin/env bash
# Builds and installs the orvane package (extension modules included) into the
# project's Python environment (scripts/common.sh), after installing what is
# missing (scripts/install-deps.sh). The CMake tree stays in build/wheel, so a
# second run only recompiles what changed and ctest can run from it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
bash scripts/install-deps.sh
project_python
need c++ cmake ninja pkg-config
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
"$PY" -m pip install -v --root-user-action=ignore --no-build-isolation \
  --config-settings=build-dir=build/wheel --config-settings=cmake.define.ORVANE_BUILD_TESTS=ON .
