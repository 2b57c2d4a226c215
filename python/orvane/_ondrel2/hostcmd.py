"""The command line that starts the model host program, and its entry.

The host is an extension module, which cannot run as ``__main__`` itself; the
installed console script calls ``main`` here.  Starting it through the current
interpreter with ``-c`` does the same without needing an installation, so the
engine and the tests share this one spelling of it.
"""

from __future__ import annotations

import os
import sys

_LAUNCH = "import sys; from orvane._ondrel2.hostcmd import main; sys.exit(main())"


def main(argv=None) -> int:
    """Run the model host program; returns its exit status.

    The host module is told, before it loads, that it serves this process's
    standard streams: it then keeps standard output for the protocol before
    anything it loads (the policy module among others) could print.
    """
    import orvane._ondrel2 as package

    package._HOST_PROGRAM = True
    from orvane._ondrel2._model_host import main as host_main

    return host_main(argv)


def host_command(bundle, *, engine=None, threads=None, python=None) -> list[str]:
    """Argument vector that serves ``bundle`` (``render-stream`` protocol)."""
    path = os.fspath(bundle)
    # The host ignores tokens that begin with "-"; keep such a path a path.
    if path.startswith("-"):
        path = os.path.join(".", path)
    cmd = [python or sys.executable, "-c", _LAUNCH, "render-stream", path]
    if engine is not None:
        cmd += ["--engine", os.fspath(engine)]
    if threads is not None:
        cmd += ["--threads", str(int(threads))]
    return cmd
