# Sourced by the other scripts, from the repository root: the project's Python
# environment and the check for the programs a script calls.

# The Python environment the scripts build into and run from is a virtual
# environment, never the system interpreter:
#  - $PYTHON, when it names the interpreter of a virtual environment: that one;
#  - otherwise .venv in the repository root, which install-deps.sh creates from
#    $PYTHON (default python3).
# project_python sets PY to that environment's interpreter (an absolute path).
project_python() {
  chosen_venv && return
  PY=$PWD/.venv/bin/python
  if ! "$PY" -c '' 2>/dev/null; then
    echo "$(basename -- "$0"): no project environment in .venv: bash scripts/install-deps.sh creates it" >&2
    exit 1
  fi
}

# chosen_venv: true, with PY set to it, when $PYTHON names a virtual
# environment's interpreter.
chosen_venv() {
  [ -n "${PYTHON:-}" ] && in_venv "$PYTHON" || return 1
  PY=$(realpath -s -- "$(command -v -- "$PYTHON")")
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

# configure_sanitized OUT CXX CMAKE_ARGS...: a CMake tree in OUT for builds
# under ASan and UBSan (the CMAKE_ARGS choose which), without the Python
# modules: -O1 keeps the runs quick and the reports exact, assertions stay on.
configure_sanitized() {
  local out=$1 cxx=$2 gen=()
  shift 2
  command -v ninja >/dev/null && gen=(-G Ninja)
  cmake -S . -B "$out" "${gen[@]}" -DCMAKE_CXX_COMPILER="$cxx" -DORVANE_BUILD_PYTHON=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" "$@" >/dev/null
}

# build_quietly OUT WHAT [BUILD_ARGS...]: builds the tree in OUT, the build's
# own output kept in OUT/build.log and shown only when it fails. Jobs:
# CMAKE_BUILD_PARALLEL_LEVEL, else every processor.
build_quietly() {
  local out=$1 what=$2
  shift 2
  mkdir -p "$out"
  echo "$(basename -- "$0"): building $what (log: $out/build.log)"
  if ! cmake --build "$out" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "$@" >"$out/build.log" 2>&1; then
    cat "$out/build.log"
    echo "$(basename -- "$0"): building $what failed" >&2
    exit 1
  fi
}

# sanitizer_options: reports that stop the program at the first fault, leaks
# included, unless the caller set its own.
sanitizer_options() {
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
}
