#!/usr/bin/env bash
# Development loop without installing: builds into build/<name> and runs pytest
# against python/ plus that build tree, in the project's Python environment
# (scripts/common.sh).  Usage: scripts/dev.sh NAME [pytest args]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
name=${1:?usage: scripts/dev.sh NAME [pytest args]}; shift
bash scripts/install-deps.sh
project_python
need c++ cmake ctest ninja pkg-config
cmake -S . -B "build/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_TESTS=ON \
  -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build "build/$name" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
ctest --test-dir "build/$name" --output-on-failure -j "$(nproc)" >/dev/null || \
  ctest --test-dir "build/$name" --output-on-failure --rerun-failed
PYTHONPATH="$PWD/python:$PWD/build/$name/python${PYTHONPATH:+:$PYTHONPATH}" "$PY" -m pytest -q "$@"
