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

# debian_python_part PYTHON venv|dev: on Debian's own interpreter, installs
# the package that brings venv (ensurepip) or the C headers, where missing.
debian_python_part() {
  local probe ver debian has pkg
  probe=$("$1" -c '
import importlib.util, os, sys, sysconfig
if sys.argv[1] == "dev":
    has = os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))
else:
    has = importlib.util.find_spec("ensurepip") is not None
print("%d.%d" % sys.version_info[:2], int(sys.base_prefix == "/usr"), int(has))' "$2") ||
    { echo "install-deps.sh: $1 does not run" >&2; exit 1; }
  read -r ver debian has <<<"$probe"
  [ "$debian" = 1 ] && [ "$has" = 0 ] && command -v dpkg-query >/dev/null || return 0
  if [ "$(realpath -- "$1")" = "$(realpath -- /usr/bin/python3 2>/dev/null)" ]; then
    pkg=python3-$2
  else
    pkg=python$ver-$2
  fi
  apt_install "$pkg"
}

pyver() { "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'; }

# The project's Python environment (scripts/common.sh).
if ! chosen_venv; then
  base=${PYTHON:-python3}
  if ! command -v -- "$base" >/dev/null; then
    [ -n "${PYTHON:-}" ] && { echo "install-deps.sh: PYTHON=$PYTHON not found" >&2; exit 1; }
    apt_install python3
  fi
  base=$(realpath -s -- "$(command -v -- "$base")")
  "$base" -c 'import sys; sys.exit(sys.version_info < (3, 11))' ||
    { echo "install-deps.sh: orvane needs Python 3.11 or newer; $base is not" >&2; exit 1; }
  PY=$PWD/.venv/bin/python
  # An existing .venv is kept unless $PYTHON asks for another version.
  if ! "$PY" -c '' 2>/dev/null || { [ -n "${PYTHON:-}" ] && [ "$(pyver "$PY")" != "$(pyver "$base")" ]; }; then
    debian_python_part "$base" venv
    if [ -e .venv ]; then verb="making .venv anew"; else verb="creating the project's Python environment .venv"; fi
    echo "install-deps.sh: $verb with $base (Python $(pyver "$base"))"
    "$base" -m venv --clear .venv
  fi
fi
# The extension modules are built against the interpreter's C headers.
debian_python_part "$PY" dev

# The Python packages, with the bounds pyproject.toml gives: the build
# requirements (the package is built without isolation), the runtime
# dependencies and the test extra.
reqs=$("$PY" - <<'PYEOF'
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
mapfile -t reqs <<<"$reqs"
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
