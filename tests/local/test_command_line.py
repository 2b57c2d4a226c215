"""The command line as a person meets it: progress on a terminal and nowhere
else, `--version`, and the `orvane` console script."""
import importlib.metadata
import io
import os
import pty
import re
import subprocess
import sys
from pathlib import Path

import pytest

from fixtures import local_avatars as la

import orvane
from orvane import __main__ as cli


def _env():
    return dict(os.environ, ORVANE_RENDER_QUIET="0.05", PYTHONPATH=os.pathsep.join(p for p in sys.path if p))


@pytest.fixture
def job(tmp_path):
    """A render command of 0.4 s of speech (10 frames at the session rate)."""
    avatar = la.session_avatar(tmp_path / "s")
    wav = la.write_wav(tmp_path / "speech.wav", la.tone(0.4))
    return [sys.executable, "-m", "orvane", "render", avatar, wav, "-o", str(tmp_path / "out.mp4")]


def test_progress_is_drawn_on_a_terminal(job, tmp_path):
    main, tty = pty.openpty()
    try:
        done = subprocess.run(job, stdout=subprocess.PIPE, stderr=tty, env=_env(), cwd=tmp_path, timeout=120)
        os.close(tty)
        tty = -1
        seen = b""
        while True:
            try:
                got = os.read(main, 65536)
            except OSError:  # the terminal's other end is closed: all read
                break
            if not got:
                break
            seen += got
    finally:
        os.close(main)
        if tty >= 0:
            os.close(tty)
    assert done.returncode == 0
    text = seen.decode()
    # Redrawn in place on one line, which is left standing at the end.
    assert text.startswith("\rrendering: ") and text.endswith("\n")
    last = text.rstrip().rsplit("\r", 1)[-1]
    assert re.fullmatch(r"rendering: 10/10 frames \(100%\), \d+\.\dx real time *", last), text
    assert b"wrote 10 frames" in done.stdout


def test_no_progress_when_not_a_terminal(job, tmp_path):
    done = subprocess.run(job, capture_output=True, text=True, env=_env(), cwd=tmp_path, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert done.stdout == "wrote 10 frames to %s\n" % job[-1]


@pytest.mark.parametrize(
    "calls, final",
    [
        ([(3, 10, 25), (10, 10, 25)], r"rendering: 10/10 frames \(100%\), [\d.]+x real time"),
        # the count said in advance can be one short of what the engine gives
        ([(11, 10, 25)], r"rendering: 11/11 frames \(100%\), [\d.]+x real time"),
        ([(1, None, 20), (7, None, 20)], r"rendering: 7 frames, [\d.]+x real time"),
    ],
    ids=["count-known", "one-more-than-said", "pieces"],
)
def test_progress_line(calls, final):
    out = io.StringIO()
    progress = cli._Progress(out)
    progress._EVERY_S = 0.0
    for c in calls:
        progress(*c)
    progress.end()
    lines = out.getvalue().split("\r")[1:]
    assert re.fullmatch(final + " *\n", lines[-1])
    # each redraw is at least as wide as the one before, so nothing stale is left
    assert all(len(b.rstrip("\n")) >= len(a) for a, b in zip(lines, lines[1:]))


@pytest.mark.parametrize(
    "case, said",
    [
        # The OS error under the public one, which alone says only what failed.
        ("output_folder_missing", r"could not write that video: .*No such file or directory"),
        ("audio_not_audio", r"could not read that audio: .*\S"),
        # Without a detail the message stands alone.
        ("avatar_missing", r"no avatar at \S+/missing"),
    ],
    ids=["output_folder_missing", "audio_not_audio", "avatar_missing"],
)
def test_a_failure_says_why(job, tmp_path, case, said):
    if case == "output_folder_missing":
        job[-1] = str(tmp_path / "no-such-folder" / "out.mp4")
    elif case == "audio_not_audio":
        Path(job[5]).write_bytes(b"RIFF\0\0\0\0WAVE" + b"not audio" * 10)
    else:
        job[4] = str(tmp_path / "missing")
    done = subprocess.run(job, capture_output=True, text=True, env=_env(), cwd=tmp_path, timeout=120)
    assert done.returncode == 1
    assert re.fullmatch(r"orvane: %s\n" % said, done.stderr), done.stderr
    assert done.stdout == "" and not Path(job[-1]).exists()


class _Detailed(Exception):
    def __init__(self, detail):
        super().__init__("could not do it")
        self.detail = detail


@pytest.mark.parametrize(
    "detail, shown",
    [
        (None, "could not do it"),
        ("  disk full\n", "could not do it: disk full"),
        ("bad header\n\nno audio stream\n", "could not do it: bad header; no audio stream"),
        (OSError(28, "No space left on device"), "could not do it: [Errno 28] No space left on device"),
        (KeyError(), "could not do it: KeyError"),  # an error with no text of its own
        ("do it", "could not do it"),  # nothing the message does not say already
        ("", "could not do it"),
    ],
    ids=["none", "text", "lines", "os_error", "error_without_text", "said_already", "empty"],
)
def test_detail_follows_the_message(detail, shown):
    assert cli._explained(_Detailed(detail)) == shown


def test_progress_end_without_frames_writes_nothing():
    out = io.StringIO()
    cli._Progress(out).end()
    assert out.getvalue() == ""


def test_version_is_the_installed_metadata():
    done = subprocess.run([sys.executable, "-m", "orvane", "--version"], capture_output=True, text=True, env=_env())
    assert done.returncode == 0
    assert done.stdout == "orvane %s\n" % orvane.__version__
    try:
        installed = importlib.metadata.version("orvane")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("the package is not installed here (a development tree)")
    assert orvane.__version__ == installed


def test_console_script_runs_the_same_main(tmp_path):
    script = Path(sys.executable).with_name("orvane")
    if not script.exists():
        pytest.skip("the package is not installed here (a development tree)")
    done = subprocess.run([str(script), "--version"], capture_output=True, text=True)
    assert done.returncode == 0 and done.stdout == "orvane %s\n" % orvane.__version__
    done = subprocess.run([str(script), "render", str(tmp_path / "nothing"), "x.wav", "-o", "o.mp4"],
                          capture_output=True, text=True, cwd=tmp_path)
    assert done.returncode == 1 and "no avatar at" in done.stderr
