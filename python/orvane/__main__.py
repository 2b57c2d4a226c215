"""Command line of orvane: render speech with an avatar into an MP4 file.

    orvane render <avatar> <audio> -o <out.mp4>      (or: python -m orvane ...)

`_write(avatar, audio, out_path)` is also what `Avatar.render(audio, out_mp4=...)`
uses. The video is H.264 (yuv420p) at the engine's frame rate; when `audio` is
the path of an audio file, its speech goes in as an AAC track.
"""
from __future__ import annotations

import argparse
import math
import os
import sys
import time

_ONDREL2_FPS = 20


def _frame_rate(avatar):
    # The ondrel2 engine always renders 20 frames a second; other engines say
    # so themselves, and the session module's rate is the common default.
    if getattr(avatar, "_engine_id", None) == "ondrel2":
        return _ONDREL2_FPS
    fps = getattr(getattr(avatar, "_engine", None), "frames_per_second", None)
    if fps:
        return fps
    from ._session import FPS

    return FPS


def _write(avatar, audio, out_path, *, progress=None):
    """Renders `audio` with `avatar` into the MP4 at `out_path`; returns the frames written.

    `progress`, when given, is called as progress(frames_written, expected,
    fps) after each frame; `expected` is None when the audio came in pieces.
    """
    import numpy as np

    from . import _mp4
    from ._open import _SAMPLE_RATE, _whole_clip

    out_path = os.fspath(out_path)
    audio_path = os.fsdecode(os.fspath(audio)) if isinstance(audio, (str, os.PathLike)) else None
    fps = _frame_rate(avatar)
    writer_class = _mp4.writer_class()
    # A whole input is read here, once, so that the number of frames it
    # should give is known before the first one; pieces are left to the render.
    clip = _whole_clip(audio)
    expected = None if clip is None else math.ceil(len(clip) // 2 * fps / _SAMPLE_RATE)
    frames = avatar.render(audio if clip is None else clip)
    writer = None
    shape = None
    written = 0
    try:
        for frame in frames:
            pic = np.ascontiguousarray(frame, dtype=np.uint8)
            if shape is None:
                if pic.ndim != 3 or pic.shape[2] != 3:
                    raise ValueError("frames must be height x width x 3 RGB; got shape %r" % (pic.shape,))
                shape = pic.shape
                writer = writer_class(out_path, shape[1], shape[0], fps, audio_path)
            elif pic.shape != shape:
                raise ValueError("frame %d is %r, the video is %r" % (written, pic.shape, shape))
            if not writer.write(pic, written):
                break  # the writer gave up; finish() says why
            written += 1
            if progress is not None:
                progress(written, expected, fps)
        if writer is None:
            raise _mp4.failed("no frames came out of that render, so no video was written", None)
        done, writer = writer, None
        done.finish()
        return written
    except BaseException:
        if writer is not None:
            writer.abort()
        close = getattr(frames, "close", None)
        if close is not None:
            close()
        raise


class _Progress:
    """One line on a terminal, rewritten in place: frames done of those
    expected, and how fast against the speech's own time."""

    _EVERY_S = 0.1  # redraws are for eyes; more often would only cost

    def __init__(self, stream):
        self._stream = stream
        self._t0 = time.perf_counter()
        self._drawn = 0.0
        self._width = 0
        self._last = None

    def __call__(self, done, expected, fps):
        self._last = (done, expected, fps)
        now = time.perf_counter()
        if now - self._drawn >= self._EVERY_S:
            self._draw(now)

    def _draw(self, now):
        done, expected, fps = self._last
        self._drawn = now
        line = "rendering: %d" % done
        if expected:
            expected = max(expected, done)
            line += "/%d frames (%d%%)" % (expected, 100 * done // expected)
        else:
            line += " frames"
        line += ", %.1fx real time" % (done / fps / max(now - self._t0, 1e-9))
        # Blank out what a longer earlier line left behind.
        self._stream.write("\r" + line.ljust(self._width))
        self._stream.flush()
        self._width = len(line)

    def end(self):
        """The last figures, and the line left as it is."""
        if self._last is not None:
            self._draw(time.perf_counter())
            self._stream.write("\n")
            self._stream.flush()


def _explained(err):
    """A public error's message, then its detail when that says more: the
    reason underneath ("could not write that video: [Errno 2] No such file or
    directory"), on the same line (a program's several lines of complaint
    joined by "; ")."""
    message = str(err)
    detail = getattr(err, "detail", None)
    if detail is None:
        return message
    reason = "; ".join(line.strip() for line in str(detail).splitlines() if line.strip())
    if isinstance(detail, BaseException) and not reason:
        reason = type(detail).__name__
    if not reason or reason in message:
        return message
    return "%s: %s" % (message, reason)


def _version():
    from . import __version__

    return "orvane " + __version__


def main(argv=None):
    parser = argparse.ArgumentParser(prog="orvane", description="Talking-avatar video from speech.")
    parser.add_argument("--version", action="version", version=_version())
    sub = parser.add_subparsers(dest="command", required=True)
    render = sub.add_parser("render", help="render speech with an avatar into an MP4 file")
    render.add_argument("avatar", help="the avatar file or directory on this machine")
    render.add_argument("audio", help="the speech: an audio file")
    render.add_argument("-o", "--out", required=True, help="the MP4 file to write")
    args = parser.parse_args(argv)

    from ._errors import AvatarError
    from ._open import open as open_avatar

    # Progress is for a person watching; logs and pipes get only the result.
    progress = _Progress(sys.stderr) if sys.stderr.isatty() else None
    try:
        try:
            with open_avatar(args.avatar) as avatar:
                n = _write(avatar, args.audio, args.out, progress=progress)
        finally:
            if progress is not None:
                progress.end()
    except (AvatarError, OSError) as e:
        print("orvane: %s" % _explained(e), file=sys.stderr)
        return 1
    print("wrote %d frames to %s" % (n, os.path.abspath(args.out)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
