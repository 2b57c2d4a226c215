"""The host program's heap settings: made by main, never by importing the module."""

import subprocess
import sys

import pytest

# Whether glibc maps a 64 MB block of its own (it does by default), before and
# after the step given on the command line.
PROBE = r"""
import ctypes, sys
import numpy as np
from orvane._ondrel2 import _model_host as m

class Info(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkhd",
                                              "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]
libc = ctypes.CDLL("libc.so.6")
libc.mallinfo2.restype = Info

def mapped():
    before = libc.mallinfo2().hblks
    block = np.empty(64 << 20, np.uint8)
    return libc.mallinfo2().hblks > before

first = mapped()
if sys.argv[1] == "main":
    try:
        m.main(["host", "render-stream", sys.argv[2]])
    except SystemExit:
        pass
elif sys.argv[1] == "usage":
    m.main(["host"])
print(first, mapped())
"""


@pytest.mark.parametrize("step, after", [("import", True), ("usage", True), ("main", False)])
def test_main_keeps_large_blocks_in_the_heap(tmp_path, step, after):
    missing = str(tmp_path / "no-such-bundle")
    out = subprocess.run([sys.executable, "-c", PROBE, step, missing], capture_output=True, text=True, timeout=120)
    assert out.stdout.split() == ["True", str(after)], out.stderr
