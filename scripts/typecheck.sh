#!/usr/bin/env bash
# Type-checks the installed package with mypy: its stubs, the README's Python
# snippets, and uses that must be reported as wrong (tests/typecheck/).
# Run after scripts/build.sh, in the project's Python environment.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
project_python
"$PY" tests/typecheck/check.py "$@"
