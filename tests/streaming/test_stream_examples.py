"""The README's streaming snippet and examples/stream_demo.py, run as a user
runs them: in a folder holding the demo avatar and its speech as
scripts/demo.sh leaves them (out/demo_avatar.imx, out/speech.wav)."""
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from fixtures.real_avatars import load_demo, voiced

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def demo_out(tmp_path_factory):
    out = tmp_path_factory.mktemp("demo") / "out"
    out.mkdir()
    demo = load_demo()
    demo.write_avatar(out / "demo_avatar.imx")
    # 2.4 s of speech: two voiced stretches around a pause.
    speech = np.concatenate([voiced(0.9), np.zeros(8000), voiced(1.0)])
    demo.write_wav(out / "speech.wav", speech)
    return out


def _run(argv, cwd):
    done = subprocess.run(argv, cwd=cwd, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout


def test_the_readme_streaming_snippet_runs_as_written(demo_out):
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    snippet = next(b for b in re.findall(r"```python\n(.*?)```", text, re.S) if "AsyncAvatar" in b)
    assert "asyncio.run(main())" in snippet and "out/demo_avatar.imx" in snippet
    _run([sys.executable, "-c", snippet], cwd=demo_out.parent)


def test_the_streaming_example_writes_what_a_viewer_sees(demo_out):
    import av

    stdout = _run([sys.executable, str(ROOT / "examples" / "stream_demo.py"), str(demo_out)], cwd=demo_out.parent)
    lines = stdout.splitlines()
    # The barge-in comes 1.2 s into the first reply, before the model's first
    # chunk of pictures (1.6 s of speech): only the second reply shows.
    assert "first reply: no picture before it was cut off" in lines
    second = next(x for x in lines if x.startswith("second reply:"))
    # What was measured, not the avatar's nominal rate.
    m = re.fullmatch(
        r"second reply: first picture \d+\.\d\d s after its first piece; (\d+\.\d) pictures a second while it "
        r"spoke; gaps in its voice: (none|\d+ \(\d+\.\d\d s of silence in all\))",
        second,
    )
    assert m, second
    assert 10.0 <= float(m.group(1)) <= 30.0
    with av.open(str(demo_out / "stream.mp4")) as c:
        video = c.streams.video[0]
        audio = c.streams.audio[0]
        assert (video.codec_context.name, video.width, video.height) == ("h264", 416, 720)
        assert (audio.codec_context.name, audio.sample_rate) == ("aac", 16000)
        frames = sum(1 for _ in c.decode(video=0))
    # Half the first reply, the pause, the second reply and the rest after it.
    assert frames >= 20 * (1.2 + 0.4 + 2.4)


@pytest.mark.parametrize("present", [[], ["demo_avatar.imx"]], ids=["empty", "no speech"])
def test_the_streaming_example_without_the_demo_files_says_how_to_make_them(tmp_path, present):
    out = tmp_path / "out"
    out.mkdir()
    for name in present:
        (out / name).write_bytes(b"")
    done = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "stream_demo.py")], cwd=tmp_path, capture_output=True, text=True,
        timeout=120,
    )
    assert done.returncode == 1 and done.stdout == ""
    assert "Traceback" not in done.stderr
    assert "run `bash scripts/demo.sh` first" in done.stderr
    assert ("speech.wav" in done.stderr) and (("demo_avatar.imx" in done.stderr) is not bool(present))
