"""MP4 files of rendered frames: H.264 video (yuv420p) at the engine's frame
rate, with the speech as an AAC track when it came from an audio file.

Two writers of one shape: built on the output path, the frame size, the frame
rate and the audio file (or None); then `write(frame, index)` for each RGB
frame (False: the writer gave up, `finish()` says why), and `finish()` or
`abort()`. A writer that fails, or is aborted, removes its output file.

`PyAvMp4` encodes in this process with PyAV, whose wheels carry libx264 and
the AAC encoder; it is as fast as the `ffmpeg` program (bench/bench_mp4.py)
and needs nothing outside the package's dependencies, so it is the one used.
`FfmpegMp4` pipes the frames to the program, for a PyAV built without libx264.
"""
from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
from fractions import Fraction

import numpy as np

_VIDEO_CODEC = "libx264"
_AUDIO_CODEC = "aac"
_CANNOT_WRITE = "could not write that video"


def failed(message, detail):
    """The package's Failed error, made the package's way."""
    from ._errors import Failed, refuse

    return refuse(Failed, message, detail)


def writer_class():
    """The writer this machine can use; Failed, saying what to install, when none."""
    try:
        import av

        if _VIDEO_CODEC in av.codecs_available:
            return PyAvMp4
        why = "this PyAV was built without libx264"
    except ImportError as e:
        why = "PyAV cannot be imported (%s)" % e
    if shutil.which("ffmpeg") is not None:
        return FfmpegMp4
    raise failed(
        "no H.264 encoder here: install PyAV's wheel from PyPI (pip install --force-reinstall av) "
        "or the ffmpeg program",
        why + "; no ffmpeg program on PATH",
    )


def remove(path: str) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass


def _even(n: int) -> int:
    # yuv420p halves both sides of the chroma planes, so they must be even.
    return n + (n & 1)


def _rate(fps) -> Fraction:
    # 25, 25.0 and "29.97" all become exact fractions; a float's binary
    # expansion is not what its writer meant.
    return Fraction(str(fps)).limit_denominator(1_000_000)


def _aac_rate(av, rate: int) -> int:
    # AAC has a fixed set of rates: the speech keeps its own when it is one of
    # them, else goes to the nearest above it (the highest, above them all),
    # as the ffmpeg program chooses.
    rates = av.Codec(_AUDIO_CODEC, "w").audio_rates
    if not rates or rate in rates:
        return rate
    above = [r for r in rates if r > rate]
    return min(above) if above else max(rates)


class PyAvMp4:
    """Encodes frames in this process with PyAV."""

    def __init__(self, out_path: str, width: int, height: int, fps, audio_path: str | None):
        import av

        self._av = av
        self._path = out_path
        self._pad = None
        if (width | height) & 1:
            # Odd sides are padded with black, as the program's writer does;
            # one buffer serves every frame.
            self._pad = np.zeros((_even(height), _even(width), 3), np.uint8)
        try:
            # "file:" keeps a caller's path from naming a protocol or a pipe.
            self._out = av.open("file:" + out_path, mode="w", format="mp4",
                                options={"movflags": "+faststart"})
        except av.FFmpegError as e:
            raise failed(_CANNOT_WRITE, str(e)) from None
        try:
            self._video = self._out.add_stream(_VIDEO_CODEC, rate=_rate(fps))
            self._video.width, self._video.height = _even(width), _even(height)
            self._video.pix_fmt = "yuv420p"
            # PyAV asks for slice threads alone, which costs x264 compression;
            # frame threads, as the ffmpeg program uses, make the same files.
            self._video.codec_context.thread_type = "AUTO"
            if audio_path is not None:
                self._mux_audio(audio_path)
        except BaseException as e:
            self.abort()
            if isinstance(e, av.FFmpegError):
                raise failed(_CANNOT_WRITE, str(e)) from None
            raise

    def _mux_audio(self, audio_path: str) -> None:
        # The whole track goes in before the first picture: the muxer
        # interleaves it with the pictures as they come, holding only the
        # (small) encoded audio meanwhile.
        av = self._av
        with av.open("file:" + audio_path) as src:
            if not src.streams.audio:
                raise failed(_CANNOT_WRITE, "no audio stream in " + audio_path)
            ins = src.streams.audio[0]
            rate = _aac_rate(av, ins.codec_context.sample_rate)
            layout = "mono" if ins.codec_context.channels == 1 else "stereo"
            enc = self._out.add_stream(_AUDIO_CODEC, rate=rate, layout=layout)
            ctx = enc.codec_context
            ctx.time_base = Fraction(1, rate)
            ctx.open()
            # Samples are counted from 0 whatever the source's stamps, so the
            # speech starts with the first picture.
            fit = av.AudioResampler(format=ctx.format.name, layout=layout, rate=rate,
                                    frame_size=ctx.frame_size)
            at = 0
            for frame in src.decode(ins):
                frame.pts = None
                for piece in fit.resample(frame):
                    at = self._encode_audio(enc, piece, at)
            for piece in fit.resample(None):
                at = self._encode_audio(enc, piece, at)
            self._out.mux(enc.encode(None))

    def _encode_audio(self, enc, piece, at: int) -> int:
        piece.pts = at
        piece.time_base = enc.codec_context.time_base
        self._out.mux(enc.encode(piece))
        return at + piece.samples

    def write(self, pic: np.ndarray, index: int) -> bool:
        if self._pad is not None:
            self._pad[: pic.shape[0], : pic.shape[1]] = pic
            pic = self._pad
        frame = self._av.VideoFrame.from_ndarray(pic, format="rgb24")
        frame.pts = index
        try:
            self._out.mux(self._video.encode(frame))
        except self._av.FFmpegError as e:
            raise failed(_CANNOT_WRITE, str(e)) from None
        return True

    def finish(self) -> None:
        try:
            self._out.mux(self._video.encode(None))
            self._out.close()
        except BaseException as e:
            self.abort()
            if isinstance(e, self._av.FFmpegError):
                raise failed(_CANNOT_WRITE, str(e)) from None
            raise

    def abort(self) -> None:
        try:
            self._out.close()
        except Exception:
            pass  # the file goes anyway
        remove(self._path)


class FfmpegMp4:
    """Pipes raw RGB frames to the `ffmpeg` program."""

    def __init__(self, out_path: str, width: int, height: int, fps, audio_path: str | None):
        self._path = out_path
        self._log = tempfile.TemporaryFile()
        try:
            self._proc = subprocess.Popen(
                self._argv(width, height, fps, audio_path, out_path),
                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=self._log,
            )
        except BaseException:
            self._log.close()
            raise

    @staticmethod
    def _argv(width, height, fps, audio_path, out_path):
        # Every caller path goes behind the "file:" protocol so that ffmpeg reads
        # it as nothing but a file name (not an option, a pipe or another protocol).
        argv = ["ffmpeg", "-nostdin", "-y", "-loglevel", "error",
                "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", "%dx%d" % (width, height),
                "-framerate", str(fps), "-i", "pipe:0"]
        if audio_path is not None:
            argv += ["-i", "file:" + audio_path, "-map", "0:v:0", "-map", "1:a:0", "-c:a", _AUDIO_CODEC]
        argv += ["-c:v", _VIDEO_CODEC, "-pix_fmt", "yuv420p",
                 "-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2",
                 "-movflags", "+faststart", "-f", "mp4", "file:" + out_path]
        return argv

    def write(self, pic: np.ndarray, index: int) -> bool:
        try:
            self._proc.stdin.write(memoryview(pic).cast("B"))
        except BrokenPipeError:
            return False  # ffmpeg gave up; its status and message tell why
        return True

    def finish(self) -> None:
        try:
            self._proc.stdin.close()
        except BrokenPipeError:
            pass
        status = self._proc.wait()
        self._log.seek(0)
        detail = self._log.read().decode("utf-8", "replace")[:300]
        self._log.close()
        if status != 0:
            remove(self._path)
            raise failed(_CANNOT_WRITE, detail)

    def abort(self) -> None:
        if self._proc.poll() is None:
            self._proc.kill()
        self._proc.wait()
        self._log.close()
        remove(self._path)
