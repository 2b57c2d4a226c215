"""Command line of orvane: render speech with an avatar into an MP4 file.

    python -m orvane render <avatar> <audio> -o <out.mp4>

`_write(avatar, audio, out_path)` is also what `Avatar.render(audio, out_mp4=...)`
uses. The video is H.264 made by the `ffmpeg` executable from the render's RGB
frames, at the engine's frame rate; when `audio` is the path of an audio file,
its speech is muxed in as AAC.
"""
import argparse
import os
import subprocess
import sys
import tempfile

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


def _ffmpeg_argv(width, height, fps, audio_path, out_path):
    # Every caller path goes behind the "file:" protocol so that ffmpeg reads
    # it as nothing but a file name (not an option, a pipe or another protocol).
    argv = ["ffmpeg", "-nostdin", "-y", "-loglevel", "error",
            "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", "%dx%d" % (width, height),
            "-framerate", str(fps), "-i", "pipe:0"]
    if audio_path is not None:
        argv += ["-i", "file:" + audio_path, "-map", "0:v:0", "-map", "1:a:0", "-c:a", "aac"]
    argv += ["-c:v", "libx264", "-pix_fmt", "yuv420p",
             # yuv420p needs even sides: pad an odd row or column.
             "-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2",
             "-movflags", "+faststart", "-f", "mp4", "file:" + out_path]
    return argv


def _refuse(message, detail):
    from ._errors import Failed, refuse

    return refuse(Failed, message, detail)


def _write(avatar, audio, out_path):
    """Renders `audio` with `avatar` into the MP4 at `out_path`; returns the frames written."""
    import numpy as np

    out_path = os.fspath(out_path)
    audio_path = os.fsdecode(os.fspath(audio)) if isinstance(audio, (str, os.PathLike)) else None
    fps = _frame_rate(avatar)
    frames = avatar.render(audio)
    proc = None
    shape = None
    written = 0
    log = tempfile.TemporaryFile()
    try:
        for frame in frames:
            pic = np.ascontiguousarray(frame, dtype=np.uint8)
            if shape is None:
                if pic.ndim != 3 or pic.shape[2] != 3:
                    raise ValueError("frames must be height x width x 3 RGB; got shape %r" % (pic.shape,))
                shape = pic.shape
                proc = subprocess.Popen(
                    _ffmpeg_argv(shape[1], shape[0], fps, audio_path, out_path),
                    stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=log,
                )
            elif pic.shape != shape:
                raise ValueError("frame %d is %r, the video is %r" % (written, pic.shape, shape))
            try:
                proc.stdin.write(memoryview(pic).cast("B"))
            except BrokenPipeError:
                break  # ffmpeg gave up; its status and message tell why
            written += 1
        if proc is None:
            raise _refuse("no frames came out of that render, so no video was written", None)
        try:
            proc.stdin.close()
        except BrokenPipeError:
            pass
        status = proc.wait()
        if status != 0:
            log.seek(0)
            detail = log.read().decode("utf-8", "replace")[:300]
            raise _refuse("could not write that video", detail)
        proc = None
        return written
    except BaseException:
        if proc is not None:
            proc.kill()
            proc.wait()
            try:
                os.unlink(out_path)
            except OSError:
                pass
        close = getattr(frames, "close", None)
        if close is not None:
            close()
        raise
    finally:
        log.close()


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m orvane", description="Talking-avatar video from speech.")
    sub = parser.add_subparsers(dest="command", required=True)
    render = sub.add_parser("render", help="render speech with an avatar into an MP4 file")
    render.add_argument("avatar", help="the avatar file or directory on this machine")
    render.add_argument("audio", help="the speech: an audio file")
    render.add_argument("-o", "--out", required=True, help="the MP4 file to write")
    args = parser.parse_args(argv)

    from ._errors import AvatarError
    from ._open import open as open_avatar

    try:
        with open_avatar(args.avatar) as avatar:
            n = _write(avatar, args.audio, args.out)
    except (AvatarError, OSError) as e:
        print("orvane: %s" % e, file=sys.stderr)
        return 1
    print("wrote %d frames to %s" % (n, os.path.abspath(args.out)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
