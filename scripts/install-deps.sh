#!/usr/bin/env bash
# Installs everything orvane needs to build, test and run, on a fresh Debian
# machine, as root. Safe to run again: it installs only what is missing.
set -euo pipefail

APT_PACKAGES=(g++ pkg-config libopencv-dev libzip-dev libssl-dev nlohmann-json3-dev
              libgtest-dev ffmpeg espeak-ng clang libclang-rt-14-dev)
PIP_PACKAGES=(scikit-build-core nanobind ninja numpy ai-edge-litert onnxruntime av onnx pytest mypy)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

PY=${PYTHON:-python3}
if ! "$PY" - "${PIP_PACKAGES[@]}" <<'PYEOF'
import importlib.metadata as md, sys
missing = []
for p in sys.argv[1:]:
    try:
        md.version(p)
    except md.PackageNotFoundError:
        missing.append(p)
sys.exit(1 if missing else 0)
PYEOF
then
  "$PY" -m pip install -q --root-user-action=ignore "${PIP_PACKAGES[@]}"
fi
