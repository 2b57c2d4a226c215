# Sourced by the other scripts, from the repository root: the project's Python
# environment and the check for the programs a script calls.

# The Python environment the scripts build into and run from is a virtual
# environment, never the system interpreter:
#  - $PYTHON, when it names the interpreter of a virtual environment: that one;
#  - otherwise .venv in the repository root, which install-deps.sh creates from
#    $PYTHON (default python3).
# project_python sets PY to that environment's interpreter (an absolute path).
project_python() {
  if [ -n "${PYTHON:-}" ] && in_venv "$PYTHON"; then
    PY=$(realpath -s -- "$(command -v -- "$PYTHON")")
    return
  fi
  PY=$PWD/.venv/bin/python
  if ! "$PY" -c '' 2>/dev/null; then
    echo "$(basename -- "$0"): no project environment in .venv: bash scripts/install-deps.sh creates it" >&2
    exit 1
  fi
}

# in_venv PYTHON: true when PYTHON runs and is a virtual environment's interpreter.
in_venv() {
  command -v -- "$1" >/dev/null 2>&1 &&
    "$1" -c 'import sys; sys.exit(sys.prefix == sys.base_prefix)' 2>/dev/null
}

# need PROGRAM...: stops the script with one line at the first program that is
# not on PATH, naming the Debian package that brings it.
need() {
  local p pkg
  for p in "$@"; do
    command -v -- "$p" >/dev/null 2>&1 && continue
    case $p in
      cmake|ctest) pkg=cmake ;;
      ninja) pkg=ninja-build ;;
      c++|g++) pkg=g++ ;;
      clang++) pkg=clang ;;
      ffmpeg|ffprobe) pkg=ffmpeg ;;
      *) pkg=$p ;;
    esac
    echo "$(basename -- "$0"): $p not found (Debian package $pkg; bash scripts/install-deps.sh installs it)" >&2
    exit 127
  done
}
