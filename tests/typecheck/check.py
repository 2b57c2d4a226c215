"""Type checks of the installed package, run by scripts/typecheck.sh.

1. The stubs installed beside the native modules are valid stubs.
2. The README's Python snippets, public_api.py and engines.py check clean
   under `mypy --strict`.
3. wrong_uses.py gets exactly the errors its lines are marked with
   (`# E: <code>`), and no others: a checker that sees only `Any` would
   report none of them.

    python tests/typecheck/check.py [--cache-dir DIR]
"""
from __future__ import annotations

import argparse
import importlib.util
import re
import shutil
import sys
import tempfile
from pathlib import Path

from mypy import api

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
NATIVE = ["orvane._open", "orvane._p2u.host", "orvane._ondrel2._model_host", "orvane._avatar_core"]
_ERROR = re.compile(r"^(?P<path>[^:]+):(?P<line>\d+): error: (?P<msg>.*?)(?:  \[(?P<code>[\w-]+)\])?$")
_MARK = re.compile(r"#\s*E:\s*([\w-]+)\s*$")


def readme_snippets(readme: Path) -> list[str]:
    """The ```python blocks of the README, in order."""
    return re.findall(r"^```python\n(.*?)^```", readme.read_text(encoding="utf-8"), re.S | re.M)


def stub_paths() -> list[tuple[str, Path]]:
    out = []
    for name in NATIVE:
        origin = importlib.util.find_spec(name).origin
        stub = Path(origin).parent / (name.rsplit(".", 1)[1] + ".pyi")
        if not stub.is_file():
            sys.exit("no stub beside %s: %s" % (name, stub))
        out.append((name, stub))
    return out


def mypy(cache: str, *args: str) -> tuple[str, list[tuple[str, int, str | None, str]]]:
    out, err, status = api.run(["--cache-dir", cache, "--no-error-summary", "--hide-error-context", *args])
    if status not in (0, 1) or err:
        sys.exit("mypy could not run:\n" + out + err)
    errors = []
    for line in out.splitlines():
        m = _ERROR.match(line)
        if m:
            errors.append((m["path"], int(m["line"]), m["code"], m["msg"]))
    return out, errors


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cache-dir", default=str(ROOT / "build" / "mypy-cache"))
    args = ap.parse_args()
    failed = []

    with tempfile.TemporaryDirectory() as tmp:
        # Copies, checked as modules of their own: named in place, the stubs
        # would make site-packages a source root of the check.
        copies = []
        for name, stub in stub_paths():
            copy = Path(tmp) / (name.replace(".", "_") + ".pyi")
            shutil.copyfile(stub, copy)
            copies.append(str(copy))
        out, errors = mypy(args.cache_dir, *copies)
        if errors:
            failed.append("the native modules' stubs:\n" + out)

        snippets = readme_snippets(ROOT / "README.md")
        if not snippets:
            failed.append("README.md has no ```python snippet")
        files = []
        for i, code in enumerate(snippets, 1):
            f = Path(tmp) / ("readme_snippet_%d.py" % i)
            f.write_text(code, encoding="utf-8")
            files.append(str(f))
        out, errors = mypy(args.cache_dir, "--strict", *files, str(HERE / "public_api.py"), str(HERE / "engines.py"))
        if errors:
            failed.append("the README's snippets, public_api.py and engines.py:\n" + out)

    wrong = HERE / "wrong_uses.py"
    want = {(i, m.group(1)) for i, text in enumerate(wrong.read_text(encoding="utf-8").splitlines(), 1)
            if (m := _MARK.search(text))}
    out, errors = mypy(args.cache_dir, "--strict", str(wrong))
    got = {(line, code) for _, line, code, _ in errors}
    if got != want:
        missed = sorted(want - got)
        extra = sorted(got - want)
        failed.append("wrong_uses.py: not reported %s; reported but not marked %s\n%s" % (missed, extra, out))

    for f in failed:
        print("typecheck FAILED:", f, file=sys.stderr)
    if not failed:
        print("typecheck: stubs, %d README snippet(s), public_api.py, engines.py and %d wrong uses: as expected"
              % (len(snippets), len(want)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
