"""The command line that starts the model host program.

The host is an extension module, which cannot run as ``__main__`` itself; the
installed console script calls its ``main``.  Starting it through the current
interpreter with ``-c`` does the same without needing an installation, so the
engine and the tests share this one spelling of it.
"""

from __future__ import annotations

import os
import sys

_LAUNCH = "import sys; from orvane._ondrel2._model_host import main; sys.exit(main())"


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
