"""Stream the demo avatar as a voice agent would, and record what a viewer sees.

    python examples/stream_demo.py [OUT_DIR] [--size native|WxH] [--barge-in 0.5]

reads OUT_DIR/demo_avatar.imx and OUT_DIR/speech.wav (made by
`bash scripts/demo.sh` or examples/demo_avatar.py; OUT_DIR defaults to ./out)
and streams the speech through `AsyncAvatar` in real time: a text-to-speech
voice at 24 kHz pushes it in 20 ms pieces; part way through, the user barges
in (`interrupt()`), and after a short pause the agent speaks a second reply.
A sink plays each frame's voice as it comes, `sync_to` holds each picture
until its voice starts playing, and the pictures and voice are laid out on
one timeline at the moments the sink shows and plays them. That timeline is
written to OUT_DIR/stream.mp4 (H.264 and AAC), and the run's figures are
printed, per reply: how long after its first piece its first picture came,
how many pictures a second were shown while it spoke, and the gaps in its
voice (the sink running dry while the reply played, beyond what an audio
device's 20 ms buffer rides over).

With the default `--size native` the avatar streams at its own 416 x 720 and
its frames are paced by the playout clock; `--size 1280x720` composes them
into that size instead, as a video call would.
"""
from __future__ import annotations

import argparse
import asyncio
import math
import sys
import time
import wave
from pathlib import Path

import numpy as np

from orvane._avatar import AsyncAvatar

TTS_RATE = 24000  # what the voice pushes
PIECE_S = 0.02  # a TTS streams 20 ms pieces
PLAY_RATE = 16000  # the avatar's frames carry 16 kHz voice
PAUSE_S = 0.4  # the user's words between the barge-in and the second reply
REST_S = 0.8  # the avatar at rest after the second reply
DEVICE_S = 0.02  # the audio device's buffer: a later piece of voice is a gap


def read_speech(path: Path) -> np.ndarray:
    """The WAV's first channel as float samples at the TTS rate."""
    with wave.open(str(path), "rb") as w:
        if w.getsampwidth() != 2:
            raise SystemExit(f"{path}: 16-bit PCM expected")
        rate, channels = w.getframerate(), w.getnchannels()
        x = np.frombuffer(w.readframes(w.getnframes()), "<i2").reshape(-1, channels)[:, 0] / 32768.0
    n = round(len(x) * TTS_RATE / rate)
    return np.interp(np.arange(n) * rate / TTS_RATE, np.arange(len(x)), x)


class Sink:
    """An audio output that plays what it is given in order, in real time.

    `queued_duration` is what `AsyncAvatar.sync_to` reads: the seconds given
    and not yet played. Every piece is kept with the time it starts playing.
    """

    def __init__(self, t0: float):
        self.t0 = t0
        self.end = 0.0  # when the audio given so far has played, seconds from t0
        self.played: list[tuple[float, np.ndarray]] = []

    def now(self) -> float:
        return time.monotonic() - self.t0

    @property
    def queued_duration(self) -> float:
        return max(0.0, self.end - self.now())

    def play(self, samples: np.ndarray) -> float:
        """Queues `samples` behind what is playing; returns when they start."""
        start = max(self.now(), self.end)
        self.end = start + len(samples) / PLAY_RATE
        self.played.append((start, samples))
        return start

    def clear(self) -> None:
        """A barge-in: what has not played yet is dropped."""
        now = self.now()
        kept = []
        for start, samples in self.played:
            if start < now:
                kept.append((start, samples[: max(0, int((now - start) * PLAY_RATE))]))
        self.played = kept
        self.end = now


class Viewer:
    """Consumes `run()` as a plugin's runner does and records what is shown."""

    def __init__(self, avatar: AsyncAvatar, sink: Sink):
        self.avatar, self.sink = avatar, sink
        self.pictures: list[tuple[float, np.ndarray]] = []  # (shown at, BGR picture)
        self.shown: dict[str, list[float]] = {}  # utterance id -> when each of its pictures was shown
        self.voice: dict[str, list[tuple[float, float, float]]] = {}  # utterance id -> (came, starts, ends)
        self.ended: set[str] = set()

    def reply_since(self, t: float) -> str | None:
        """The first utterance whose voice began to come at or after `t`."""
        return next((r for r, v in self.voice.items() if v[0][0] >= t), None)

    def reply_before(self, t: float) -> str | None:
        return next((r for r, v in self.voice.items() if v[0][0] < t), None)

    async def watch(self) -> None:
        async for f in self.avatar.run():
            now = self.sink.now()
            reply = f.source_message_id
            if f.audio_chunk is not None:
                start = self.sink.play(f.audio_chunk.data)
                if reply is not None:
                    self.voice.setdefault(reply, []).append((now, start, self.sink.end))
            if f.bgr_image is not None:
                self.pictures.append((now, f.bgr_image))
                if reply is not None:
                    self.shown.setdefault(reply, []).append(now)
            if f.end_of_speech and reply is not None:
                self.ended.add(reply)


async def speak(avatar: AsyncAvatar, speech: np.ndarray, t0: float, stop_after: float | None = None) -> float:
    """Pushes `speech` in 20 ms pieces at the pace a voice makes them; returns
    when the first piece went in. With `stop_after`, stops pushing once that
    many seconds have gone in (the reply is cut off)."""
    pcm = (np.clip(speech, -1, 1) * 32767).astype("<i2")
    step = int(TTS_RATE * PIECE_S)
    start = time.monotonic()
    for i in range(0, len(pcm), step):
        if stop_after is not None and i / TTS_RATE >= stop_after:
            break
        last = i + step >= len(pcm)
        await avatar.push_audio(pcm[i : i + step].tobytes(), TTS_RATE, last_chunk=last)
        await asyncio.sleep(max(0.0, start + (i + step) / TTS_RATE - time.monotonic()))
    return start - t0


def picture_rate(shown: list[float]) -> float:
    """Pictures shown a second, from the first of a reply to its last."""
    if len(shown) < 2 or shown[-1] <= shown[0]:
        return float("nan")
    return (len(shown) - 1) / (shown[-1] - shown[0])


def gaps(voice: list[tuple[float, float, float]]) -> tuple[int, float]:
    """How often, and for how long in all, the sink ran dry inside a reply:
    a piece of voice that came more than DEVICE_S after the one before it had
    played out (an audio device's own buffer rides over less)."""
    n, dry = 0, 0.0
    for (_, _, prev_end), (came, _, _) in zip(voice, voice[1:]):
        if came > prev_end + DEVICE_S:
            n += 1
            dry += came - prev_end
    return n, dry


def write_mp4(path: Path, fps: int, pictures, played, duration: float) -> int:
    """The viewer's timeline as H.264 and AAC: at each frame time the picture
    last shown, and every piece of voice at the moment it played."""
    import av

    frames = math.ceil(duration * fps)
    sound = np.zeros(math.ceil(duration * PLAY_RATE) + PLAY_RATE, np.int16)
    for start, samples in played:
        at = int(round(start * PLAY_RATE))
        n = max(0, min(len(samples), len(sound) - at))
        sound[at : at + n] = samples[:n]
    h, w = pictures[0][1].shape[:2]
    with av.open(str(path), "w") as out:
        video = out.add_stream("libx264", rate=fps)
        video.width, video.height, video.pix_fmt = w + w % 2, h + h % 2, "yuv420p"
        audio = out.add_stream("aac", rate=PLAY_RATE, layout="mono")
        shown = 0
        for k in range(frames):
            while shown + 1 < len(pictures) and pictures[shown + 1][0] <= k / fps:
                shown += 1
            pic = pictures[shown][1]
            if pic.shape[:2] != (video.height, video.width):
                pic = np.pad(pic, ((0, video.height - pic.shape[0]), (0, video.width - pic.shape[1]), (0, 0)))
            for packet in video.encode(av.VideoFrame.from_ndarray(np.ascontiguousarray(pic), format="bgr24")):
                out.mux(packet)
        for packet in video.encode():
            out.mux(packet)
        step = 1024
        for i in range(0, int(duration * PLAY_RATE), step):
            frame = av.AudioFrame.from_ndarray(sound[None, i : i + step], format="s16", layout="mono")
            frame.sample_rate = PLAY_RATE
            frame.pts = i
            for packet in audio.encode(frame):
                out.mux(packet)
        for packet in audio.encode():
            out.mux(packet)
    return frames


def demo_files(out_dir: Path) -> tuple[Path, Path]:
    """The demo avatar and its speech in `out_dir`, or a message saying how to make them."""
    avatar, speech = out_dir / "demo_avatar.imx", out_dir / "speech.wav"
    missing = [p.name for p in (avatar, speech) if not p.is_file()]
    if missing:
        make = "bash scripts/demo.sh" if out_dir == Path("out") else f"bash scripts/demo.sh {out_dir}"
        raise SystemExit(
            f"stream_demo: no {' or '.join(missing)} in {out_dir}/ — run `{make}` first, which builds the demo "
            f"avatar and its speech there"
        )
    return avatar, speech


async def run(out_dir: Path, size, barge_in: float) -> int:
    avatar_path, speech_path = demo_files(out_dir)
    speech = read_speech(speech_path)
    avatar = await AsyncAvatar.create(model_path=str(avatar_path), output_size=size)
    t0 = time.monotonic()
    sink = Sink(t0)
    avatar.sync_to(sink)
    viewer = Viewer(avatar, sink)
    # The avatar at rest until the first reply's pictures come.
    viewer.pictures.append((0.0, avatar.get_first_frame()))
    watching = asyncio.create_task(viewer.watch())
    try:
        cut = barge_in * len(speech) / TTS_RATE
        first = await speak(avatar, speech, t0, stop_after=cut)
        # The user talks over the avatar: the plugin interrupts it and drops
        # the voice its sink still holds.
        avatar.interrupt()
        sink.clear()
        barged = sink.now()
        await asyncio.sleep(PAUSE_S)
        second = await speak(avatar, speech, t0)
        # Until the second reply has ended and its voice has played (the
        # first one never ends: it was abandoned).
        deadline = time.monotonic() + 30.0
        while not watching.done() and time.monotonic() < deadline:
            if viewer.reply_since(second) in viewer.ended:
                break
            await asyncio.sleep(0.05)
        await asyncio.sleep(max(0.0, sink.end - sink.now()) + REST_S)
    finally:
        watching.cancel()
        try:
            await watching
        except asyncio.CancelledError:
            pass
        fps = avatar.fps
        await avatar.shutdown()

    duration = sink.now()
    path = out_dir / "stream.mp4"
    frames = write_mp4(path, fps, viewer.pictures, sink.played, duration)
    print(f"stream: {len(viewer.pictures)} pictures shown over {duration:.1f} s")
    replies = (("first reply", viewer.reply_before(barged), first), ("second reply", viewer.reply_since(second), second))
    for name, reply, pushed in replies:
        if reply is None or reply not in viewer.shown:
            print(f"{name}: no picture before it was cut off")
            continue
        shown = viewer.shown[reply]
        n, dry = gaps(viewer.voice[reply])
        voice = "none" if n == 0 else f"{n} ({dry:.2f} s of silence in all)"
        print(
            f"{name}: first picture {shown[0] - pushed:.2f} s after its first piece; "
            f"{picture_rate(shown):.1f} pictures a second while it spoke; gaps in its voice: {voice}"
        )
    print(f"video: {path} ({frames} frames)")
    return 0


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description="Stream the demo avatar as a voice agent would, into an MP4.")
    ap.add_argument("out_dir", nargs="?", default="out", help="folder with demo_avatar.imx and speech.wav")
    ap.add_argument("--size", default="native", help='"native" (the avatar\'s own size) or WIDTHxHEIGHT')
    ap.add_argument("--barge-in", type=float, default=0.5,
                    help="part of the first reply pushed before the user barges in (0 to 1)")
    args = ap.parse_args(argv)
    size = None if args.size == "native" else tuple(int(v) for v in args.size.lower().split("x"))
    return asyncio.run(run(Path(args.out_dir), size, args.barge_in))


if __name__ == "__main__":
    sys.exit(main())
