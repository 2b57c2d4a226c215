#!/usr/bin/env bash
# Type-checks the installed package with mypy: its stubs, the README's Python
# snippets, and uses that must be reported as wrong (tests/typecheck/).
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
"$PY" tests/typecheck/check.py "$@"
