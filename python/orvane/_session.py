"""Session renderer of "pellar2-light" and "pellar2-golden" avatars.

A `Session` turns pushed 16 kHz mono int16 PCM into frames, one per
`BYTES_PER_FRAME` bytes, each paired with its kind: `LP_UTT_LEAD` while the
clip has not reached speech yet, `LP_UTT_SPEECH` from the first loud frame
on, and, once `end()` has been called, one `LP_UTT_IDLE` frame when the avatar
is back at rest. A clip without any speech leaves the avatar idling: from `end()` on,
an `LP_UTT_IDLE` frame of its resting loop is ready at every pull. Frames become ready `latency`
seconds after the audio that makes them was pushed; `pull()` never waits.

Settings come from the manifest's "session" object (all optional):

    width, height     frame size (default 64 x 48)
    threshold         RMS of a frame (0..1 of full scale) that counts as speech (0.02)
    latency           seconds between a push and its frames being ready (0)
    rest              whether the avatar returns to rest after speech (true)
    refuse            {"error": name, "message", "detail", "kind", "code"}: the
                      error that building the session raises
    borrow            {"frames": n, "message", "detail", "kind"}: a guard that
                      lets n frames through, then raises BorrowUnavailable
    timeline          a script that replaces the renderer for `pull()`: a list
                      of steps taken in order (see `_Script`)

Frames are uint8 RGB images, height x width x 3, whose brightness follows the
frame's loudness (a mouth that opens with the voice).
"""
import time
from collections import deque

import numpy as np

from ._borrow import BorrowUnavailable, FrameBudget

FPS = 25
BYTES_PER_FRAME = 1280  # 640 samples of 16 kHz int16: FPS * BYTES_PER_FRAME == 32000
LP_UTT_IDLE = 0
LP_UTT_SPEECH = 1
LP_UTT_LEAD = 2

_KINDS = {"idle": LP_UTT_IDLE, "speech": LP_UTT_SPEECH, "lead": LP_UTT_LEAD}


class EngineFailed(Exception):
    def __init__(self, message, detail=None):
        super().__init__(message)
        self.detail = detail


class EngineUnavailable(Exception):
    def __init__(self, message, detail=None):
        super().__init__(message)
        self.detail = detail


class AvatarOutdated(Exception):
    def __init__(self, message, detail=None, code=None):
        super().__init__(message)
        self.detail = detail
        self.code = code


_ERRORS = {
    "EngineFailed": EngineFailed,
    "EngineUnavailable": EngineUnavailable,
    "AvatarOutdated": AvatarOutdated,
    "BorrowUnavailable": BorrowUnavailable,
}


def _error(spec):
    cls = _ERRORS[spec["error"]]
    message = spec.get("message", spec["error"])
    if cls is AvatarOutdated:
        return cls(message, spec.get("detail"), spec.get("code"))
    if cls is BorrowUnavailable:
        return cls(message, spec.get("detail"), spec.get("kind"))
    return cls(message, spec.get("detail"))


def _kind(value):
    return _KINDS.get(value, value) if isinstance(value, str) else value


class _Script:
    """A scripted timeline of `pull()` results, for exercising a consumer.

    Steps, each a JSON object taken in order (after the last step every pull
    returns None):
      {"frame": kind}        one frame of that kind ("speech", "idle", "lead" or a number)
      {"frames": kind, "for": s}   a frame of that kind at every pull for s seconds
      {"none": n}            None for the next n pulls
      {"wait": s}            None until s seconds have passed since the step began
      {"after_end": true}    None until `end()` has been called
      {"raise": name, "message": ..., "detail": ...}   raise that session error
      {"raw": value}         return value itself (a malformed pull result)
    """

    def __init__(self, steps, session):
        self.steps = list(steps)
        self.session = session
        self.pos = 0
        self.count = 0
        self.since = None

    def pull(self):
        while self.pos < len(self.steps):
            step = self.steps[self.pos]
            if "frame" in step:
                self._advance()
                return self.session._picture(0.5), _kind(step["frame"])
            if "frames" in step:
                now = time.monotonic()
                if self.since is None:
                    self.since = now
                if now - self.since < float(step["for"]):
                    return self.session._picture(0.5), _kind(step["frames"])
                self._advance()
                continue
            if "raw" in step:
                self._advance()
                return step["raw"]
            if "raise" in step:
                self._advance()
                raise _error(dict(step, error=step["raise"]))
            if "none" in step:
                if self.count < int(step["none"]):
                    self.count += 1
                    return None
                self._advance()
                continue
            if "wait" in step:
                now = time.monotonic()
                if self.since is None:
                    self.since = now
                if now - self.since < float(step["wait"]):
                    return None
                self._advance()
                continue
            if "after_end" in step:
                if self.session._ended_at is None:
                    return None
                self._advance()
                continue
            raise ValueError("unknown timeline step %r" % (step,))
        return None

    def _advance(self):
        self.pos += 1
        self.count = 0
        self.since = None


class Session:
    def __init__(self, bundle_dir, manifest):
        if not isinstance(manifest, dict):
            raise EngineFailed("that avatar's manifest is not an object", type(manifest).__name__)
        conf = manifest.get("session") or {}
        if conf.get("refuse"):
            raise _error(conf["refuse"])
        self.bundle_dir = bundle_dir
        self.width = int(conf.get("width", 64))
        self.height = int(conf.get("height", 48))
        self.threshold = float(conf.get("threshold", 0.02))
        self.latency = float(conf.get("latency", 0.0))
        self.rest = bool(conf.get("rest", True))
        self._timeline = conf.get("timeline")
        b = conf.get("borrow")
        self.borrow = (
            FrameBudget(b["frames"], b.get("message", "the avatar's lease ran out"), b.get("detail"), b.get("kind"))
            if b
            else None
        )
        self.calls = []  # every call by name, for whoever drives the session
        self.pushed = []  # the pieces of the current render
        self._closed = False
        self._clear()

    def _clear(self):
        self._pending = bytearray()
        self._ready = deque()  # (ready_at, frame, kind)
        self._spoke = False
        self._ended_at = None
        self._rest_sent = False
        self._resting = None
        self._script = _Script(self._timeline, self) if self._timeline is not None else None

    def _live(self):
        if self._closed:
            raise EngineFailed("this session is closed")

    def reset(self):
        self.calls.append("reset")
        self._live()
        self.pushed = []
        self._clear()

    def push(self, pcm):
        self.calls.append("push")
        self._live()
        if self._ended_at is not None:
            raise EngineFailed("audio pushed after end()")
        self.pushed.append(bytes(pcm))
        self._pending += pcm
        while len(self._pending) >= BYTES_PER_FRAME:
            self._emit(bytes(self._pending[:BYTES_PER_FRAME]))
            del self._pending[:BYTES_PER_FRAME]

    def end(self):
        self.calls.append("end")
        self._live()
        if self._pending:
            self._emit(bytes(self._pending) + bytes(BYTES_PER_FRAME - len(self._pending)))
            self._pending.clear()
        self._ended_at = time.monotonic()

    def pull(self):
        self._live()
        if self._script is not None:
            return self._script.pull()
        now = time.monotonic()
        if self._ready and self._ready[0][0] <= now:
            _, frame, kind = self._ready.popleft()
            return frame, kind
        if self._ended_at is None or self._ready:
            return None
        settled = self._ended_at + self.latency
        if self._spoke:
            if self.rest and not self._rest_sent and now >= settled:
                self._rest_sent = True
                return self._picture(0.0), LP_UTT_IDLE
            return None
        # Nothing was said: the avatar shows its resting loop.
        if now >= settled:
            if self._resting is None:
                self._resting = self._picture(0.0)
            return self._resting, LP_UTT_IDLE
        return None

    def check_render(self):
        self.calls.append("check_render")
        self._live()

    def close(self):
        self.calls.append("close")
        self._closed = True

    def _emit(self, block):
        samples = np.frombuffer(block, dtype="<i2").astype(np.float32) / 32768.0
        level = float(np.sqrt(np.mean(samples * samples))) if samples.size else 0.0
        if level >= self.threshold:
            self._spoke = True
        kind = LP_UTT_SPEECH if self._spoke else LP_UTT_LEAD
        self._ready.append((time.monotonic() + self.latency, self._picture(level), kind))

    def _picture(self, level):
        img = np.full((self.height, self.width, 3), 40, dtype=np.uint8)
        mouth = int(round(min(1.0, level * 4.0) * (self.height // 3)))
        top = self.height * 2 // 3 - mouth // 2
        img[top : top + mouth, self.width // 3 : 2 * self.width // 3] = (200, 60, 60)
        return img
