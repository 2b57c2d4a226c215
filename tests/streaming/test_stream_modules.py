"""How the streaming runtime's modules stand to each other: the stream owns
its frame producer, and neither the producer nor what they share reaches back
into the stream's module."""
import ast
import gc
import subprocess
import sys
import weakref
from pathlib import Path

import pytest

from fixtures.streaming_runtime import arun

import orvane
from orvane._avatar import AsyncAvatar

PACKAGE = Path(orvane.__file__).resolve().parent


def imported_modules(name):
    """Every module of the package that the source of `orvane.<name>` imports,
    at load time or inside a function."""
    tree = ast.parse((PACKAGE / f"{name}.py").read_text(encoding="utf-8"))
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.level == 1:
            if node.module:
                found.add(node.module.split(".")[0])
            else:
                found.update(a.name for a in node.names)
        elif isinstance(node, ast.ImportFrom) and (node.module or "").startswith("orvane."):
            found.add(node.module.split(".")[1])
        elif isinstance(node, ast.Import):
            found.update(a.name.split(".")[1] for a in node.names if a.name.startswith("orvane."))
    return found


@pytest.mark.parametrize(
    "module, never",
    [
        ("_avatar_producer", {"_avatar"}),
        ("_avatar_shared", {"_avatar", "_avatar_producer"}),
    ],
)
def test_no_module_of_the_stream_imports_back(module, never):
    assert not imported_modules(module) & never


def test_the_producer_loads_without_the_stream_module():
    code = (
        "import sys, orvane._avatar_producer, orvane._avatar_shared\n"
        "assert 'orvane._avatar' not in sys.modules, sorted(m for m in sys.modules if m.startswith('orvane'))\n"
        "import orvane._avatar\n"
        "assert orvane._avatar._STREAM_END is orvane._avatar_shared._STREAM_END\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


def test_a_stream_dropped_without_shutdown_is_released_at_once(model):
    # The producer holds its stream weakly: no cycle keeps the model loaded
    # until the collector happens to run.
    async def go():
        a = await AsyncAvatar.create(model_path=model)
        return weakref.ref(a), weakref.ref(a._runtime)

    gc.disable()
    try:
        stream, runtime = arun(go())
        assert stream() is None and runtime() is None
    finally:
        gc.enable()
