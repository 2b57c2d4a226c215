#!/usr/bin/env bash
# Installs everything orvane needs to build, test and run, on a fresh Debian
# machine, as root: the Debian packages (compilers, CMake, Ninja, libraries,
# ffmpeg, clang for the fuzz targets), then the project's Python environment
# (see scripts/common.sh) with the Python packages at the versions
# pyproject.toml asks for. Safe to run again: it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh

APT_PACKAGES=(g++ pkg-config cmake ninja-build libopencv-dev libzip-dev libssl-dev
              nlohmann-json3-dev libgtest-dev ffmpeg espeak-ng clang)

apt_missing() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

apt_updated=0
apt_install() {
  local missing
  mapfile -t missing < <(apt_missing "$@")
  [ ${#missing[@]} -gt 0 ] || return 0
  if ! command -v apt-get >/dev/null || [ "$(id -u)" -ne 0 ]; then
    echo "install-deps.sh: missing Debian packages: ${missing[*]} (run this script as root on Debian, or install them)" >&2
    exit 1
  fi
  echo "install-deps.sh: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if [ $apt_updated = 0 ]; then apt-get update -qq; apt_updated=1; fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

if command -v dpkg-query >/dev/null; then
  apt_install "${APT_PACKAGES[@]}"
  # libFuzzer's runtime comes with the clang release that `clang` is.
  if command -v clang >/dev/null; then
    apt_install "libclang-rt-$(clang -dumpversion | cut -d. -f1)-dev"
  fi
else
  echo "install-deps.sh: not a Debian system: install the equivalents of ${APT_PACKAGES[*]} yourself" >&2
fi

# The project's Python environment.
base=${PYTHON:-python3}
if ! command -v -- "$base" >/dev/null; then
  [ -n "${PYTHON:-}" ] && { echo "install-deps.sh: PYTHON=$PYTHON not found" >&2; exit 1; }
  apt_install python3
fi
base=$(realpath -s -- "$(command -v -- "$base")")
# Its version, whether it is Debian's own and whether its C headers are there.
probe=$("$base" -c 'import os, sys, sysconfig
print("%d.%d" % sys.version_info[:2], int(sys.base_prefix == "/usr"),
      int(os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))))') ||
  { echo "install-deps.sh: $base does not run" >&2; exit 1; }
read -r ver debian has_headers <<<"$probe"
# Debian leaves venv (ensurepip) and the C headers to packages of their own.
if [ "$(realpath -- "$base")" = "$(realpath -- /usr/bin/python3 2>/dev/null)" ]; then
  venv_pkg=python3-venv dev_pkg=python3-dev
else
  venv_pkg=python$ver-venv dev_pkg=python$ver-dev
fi
if [ "$debian" = 1 ] && [ "$has_headers" = 0 ]; then apt_install "$dev_pkg"; fi

if in_venv "$base"; then
  PY=$base
else
  if [ "$debian" = 1 ] && ! "$base" -c 'import ensurepip' 2>/dev/null; then apt_install "$venv_pkg"; fi
  PY=$PWD/.venv/bin/python
  if "$PY" -c '' 2>/dev/null; then
    have=$("$PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    if [ "$have" != "$ver" ]; then
      echo "install-deps.sh: .venv has Python $have, $base is $ver: making .venv anew"
      "$base" -m venv --clear .venv
    fi
  else
    echo "install-deps.sh: creating the project's Python environment .venv with $base (Python $ver)"
    "$base" -m venv --clear .venv
  fi
fi

# The Python packages, with the bounds pyproject.toml gives: the build
# requirements (the package is built without isolation), the runtime
# dependencies and the test extra.
mapfile -t reqs < <("$PY" - <<'PYEOF'
import sys
try:
    import tomllib
except ImportError:
    sys.exit("install-deps.sh: orvane needs Python 3.11 or newer, not %d.%d" % sys.version_info[:2])
with open("pyproject.toml", "rb") as f:
    meta = tomllib.load(f)
reqs = meta["build-system"]["requires"] + meta["project"]["dependencies"]
reqs += meta["project"]["optional-dependencies"]["test"]
print("\n".join(dict.fromkeys(reqs)))
PYEOF
)
if ! "$PY" - "${reqs[@]}" <<'PYEOF' 2>/dev/null
import importlib.metadata as md, sys
from pip._vendor.packaging.requirements import Requirement
for text in sys.argv[1:]:
    req = Requirement(text)
    try:
        have = md.version(req.name)
    except md.PackageNotFoundError:
        sys.exit(1)
    if not req.specifier.contains(have, prereleases=True):
        sys.exit(1)
PYEOF
then
  echo "install-deps.sh: installing into $PY: ${reqs[*]}"
  "$PY" -m pip install -q --root-user-action=ignore "${reqs[@]}"
fi
