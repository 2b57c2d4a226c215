"""Engine for second-generation ondrel avatars: drives one model host process.

The host program serves the bundle over its standard streams (float32 PCM
requests in, numbered RGB888 frame records out).  One host lives as long as
the engine; every render starts a new stream on it with a reset, feeds the
speech, flushes, and reads records up to the end marker.

Feeding and reading run at the same time: a writer thread takes the caller's
audio pieces and writes requests while the caller's thread reads records, so
neither pipe can fill up against the other.

A host that owes records and sends nothing for ``_REPLY_TIMEOUT`` seconds has
stopped answering (stopped, hung in a model): it is killed and the render
fails.  Time spent waiting for the caller's next audio piece does not count.

The host numbers its records from 3 and shows each frame's image one record
late (its first image comes twice); `host_record_ticks`, the rule that the
streaming runtime places them by too, puts every image back on the tick of its
own audio.

The engine follows the outline of ``orvane._engine_protocol.RenderEngine``.
"""

from __future__ import annotations

import collections
import json
import logging
import math
import os
import select
import struct
import subprocess
import threading
import time
import weakref
from collections.abc import Iterable, Iterator
from typing import TYPE_CHECKING

import numpy as np

from .._engine_runtime import host_record_ticks
from .hostcmd import host_command

if TYPE_CHECKING:
    from numpy.typing import NDArray

_log = logging.getLogger("orvane.ondrel2")

FPS = 20
WIDTH, HEIGHT = 416, 720
SAMPLE_RATE = 16000
SAMPLES_PER_FRAME = SAMPLE_RATE // FPS  # 800
FRAME_BYTES = WIDTH * HEIGHT * 3
FIRST_INDEX = 3

_FLUSH = struct.pack("<I", 0xFFFFFFFF)
_RESET = struct.pack("<I", 0xFFFFFFFE)
_END = -1
# Samples per audio request: small enough that a frame's audio reaches the
# host soon after it was given, large enough to keep requests cheap.
_BLOCK = 4000
_READY_TIMEOUT = 300.0
_REFUSED = 3  # the host's exit status for a bundle it cannot serve
_CLOSE_TIMEOUT = 5.0
# Seconds a host that owes records may stay silent.  Far above the time of any
# real chunk, first ones included; read at each wait.
_REPLY_TIMEOUT = 120.0
# Longest single wait for the host's output: how often the silence is judged.
_POLL_SLICE = 0.5
_HOST_GONE = "the ondrel2 model host is not running"


def _engine_failed():
    try:
        from orvane._session import EngineFailed  # the package's engine error, when present

        return EngineFailed
    except Exception:
        return HostFailed


class HostFailed(RuntimeError):
    """The model host ended or broke its protocol; ``detail`` holds its last log lines."""

    def __init__(self, message, detail=""):
        super().__init__(message)
        self.detail = detail


def _fail(message, detail):
    cls = _engine_failed()
    try:
        return cls(message, detail=detail)
    except TypeError:
        err = cls(message)
        err.detail = detail
        return err


def _public_failure(message, detail):
    # Raised where the render driver passes errors on unmapped (frames() itself).
    from orvane._errors import Failed, refuse

    return refuse(Failed, message, detail)


def _refused(detail):
    # The host refused the bundle itself (its FATAL line is in the detail).
    try:
        from orvane._errors import InvalidAvatar

        return InvalidAvatar("that avatar cannot be served by the ondrel2 engine", detail)
    except Exception:
        return _fail("that avatar cannot be served by the ondrel2 engine", detail)


_NO_MORE = object()  # end of the caller's pieces


class _PipeError(Exception):
    """Writing a request to the host failed; kept apart from the caller's own OSErrors."""


def _write_all(fd: int, data) -> None:
    view = memoryview(data).cast("B")
    try:
        while view:
            n = os.write(fd, view)
            view = view[n:]
    except OSError as e:
        raise _PipeError(e) from e


def _widen_pipe(fd: int) -> None:
    # A pipe that holds a whole frame record halves the switches between the
    # host and this process; the default is 64 KiB.
    try:
        import fcntl

        fcntl.fcntl(fd, getattr(fcntl, "F_SETPIPE_SZ", 1031), 1 << 20)
    except (OSError, ImportError):
        pass


class _Render:
    """State shared by one render's writer thread and its reader."""

    def __init__(self):
        self.stop = False  # set by the reader: write nothing more
        self.done = False  # the writer has sent the render's own flush
        self.samples = 0  # samples written so far (all of them once done)
        self.flushes = 0  # flush requests written, each answered by one end marker
        self.markers = 0  # end markers read
        self.error: BaseException | None = None  # from the caller's audio pieces
        self.broken: BaseException | None = None  # writing to the host failed
        self.thread: threading.Thread | None = None
        self.finished = False  # the reader saw every end marker
        # The writer is waiting for the caller's next piece: a host with
        # nothing more to render may then stay silent as long as it likes.
        self.awaiting_caller = False
        self.last_request = time.monotonic()  # when the writer last wrote

    def host_may_idle(self) -> bool:
        return self.awaiting_caller and not (self.stop or self.done)


def _shutdown(proc: subprocess.Popen, wlock: threading.Lock, timeout: float) -> None:
    """End the host and reap it; safe to call more than once."""
    got = wlock.acquire(timeout=0.5)
    try:
        if proc.stdin and not proc.stdin.closed:
            try:
                proc.stdin.close()  # end of input: an idle host exits at once
            except OSError:
                pass
    finally:
        if got:
            wlock.release()
    # A host still writing records would wait for a reader forever; without
    # one its next write fails and it ends.
    for f in (proc.stdout,):
        if f and not f.closed:
            try:
                f.close()
            except OSError:
                pass
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Ondrel2Engine:
    """Engine of the local render interface for ondrel2 bundles (directory, IMX file or zip).

    Frames: 720 x 416 x 3 uint8 RGB, 20 a second of speech; a clip of n
    samples gives ceil(n / 800), and frame k shows the image that the host
    made from samples [800 k, 800 k + 800) (frames 0 to 2, which have none of
    their own, show that of frame 3).
    Stop reasons: "not started", "ready", "rendering", then "end of audio",
    "interrupted", "audio input failed", "host stopped answering" or "host lost".
    Errors: the package's engine error (``EngineFailed``, else ``HostFailed``)
    when the host does not start or breaks off, ``InvalidAvatar`` when it
    refuses the bundle, ``Failed`` from ``frames()`` once the engine has ended
    its host or been closed; errors of the caller's audio come through unchanged.
    """

    frames_per_second = FPS

    # -- init --------------------------------------------------------------------

    def __init__(self, path, *, threads=None, engine=None, ready_timeout=_READY_TIMEOUT, env=None):
        """Start the model host on ``path`` and wait up to ``ready_timeout`` seconds for its READY line."""
        self._path = os.fspath(path)
        self._wlock = threading.Lock()
        self._active: _Render | None = None
        self._closed = False
        # Why the engine ended its own host (it stopped answering, or could not
        # be brought back into step); None while it runs or after close().
        self._lost: str | None = None
        self._tail: collections.deque[str] = collections.deque(maxlen=40)
        self.stop_reason = "not started"
        self._proc = subprocess.Popen(
            host_command(self._path, engine=engine, threads=threads),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            bufsize=0,
            close_fds=True,
            env=env,
        )
        # Registered before anything can fail: no host outlives its engine,
        # whether it is closed, collected or left at interpreter exit.
        self._finalizer = weakref.finalize(self, _shutdown, self._proc, self._wlock, _CLOSE_TIMEOUT)
        self._in = self._proc.stdin.fileno()
        self._out = self._proc.stdout.fileno()
        _widen_pipe(self._out)
        self._poll = select.poll()
        self._poll.register(self._out, select.POLLIN)
        self._err_thread = threading.Thread(
            target=self._drain_stderr, args=(self._proc.stderr, self._tail), name="o2-host-log", daemon=True
        )
        self._err_thread.start()
        try:
            self.ready = self._read_ready(ready_timeout)
        except BaseException:
            self._finalizer()
            raise
        self.stop_reason = "ready"

    # -- frames ------------------------------------------------------------------

    def frames(self, chunks: Iterable[bytes]) -> Iterator[NDArray[np.uint8]]:
        """The frames of one render of ``chunks``: a new stream on the host, fed
        by a writer thread while this thread reads the frame records."""
        if self._closed:
            # The driver passes an error of frames() itself on as it is: only
            # a public error reaches the caller as one.
            if self._lost is not None:
                raise _public_failure(_HOST_GONE, self._lost)
            raise _public_failure("the ondrel2 engine is closed", None)
        return self._frames(iter(chunks))

    # -- interrupt ---------------------------------------------------------------

    def interrupt(self) -> None:
        """Stop the render under way: the host's stream is reset and its
        records read away; lets no ordinary error out."""
        try:
            self.stop_reason = "interrupted"
            self._settle()
        except Exception:  # must leave the engine usable and never raise
            _log.debug("ondrel2 interrupt", exc_info=True)

    # -- close -------------------------------------------------------------------

    def close(self) -> None:
        """Let go of the model host: its process is ended; a closed engine renders nothing more."""
        if self._closed and not self._finalizer.alive:
            return
        self._closed = True
        if self._active is not None:
            self._active.stop = True
        self._finalizer()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    # -- init: the host process --------------------------------------------------

    @property
    def pid(self) -> int:
        return self._proc.pid

    @staticmethod
    def _drain_stderr(stream, tail) -> None:
        # The host's log lines: kept for error details and passed to logging.
        try:
            for raw in iter(stream.readline, b""):
                line = raw.decode("utf-8", "replace").rstrip("\n")
                tail.append(line)
                _log.debug("%s", line)
        except (OSError, ValueError):
            pass
        finally:
            try:
                stream.close()
            except OSError:
                pass

    def _detail(self) -> str:
        rc = self._proc.poll()
        if rc is None:
            try:
                rc = self._proc.wait(timeout=1.0)
            except subprocess.TimeoutExpired:
                rc = None
        self._err_thread.join(timeout=1.0)
        status = "running" if rc is None else f"exit status {rc}"
        return f"model host {status}; last log lines:\n" + "\n".join(self._tail)

    def _read_ready(self, timeout: float) -> dict:
        deadline = time.monotonic() + timeout
        line = bytearray()
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0:
                raise _fail("the ondrel2 model host did not get ready in time", self._detail())
            r, _, _ = select.select([self._out], [], [], left)
            if not r:
                continue
            b = os.read(self._out, 1)  # byte by byte: frame records follow the line
            if not b:
                detail = self._detail()
                if self._proc.poll() == _REFUSED:
                    raise _refused(detail)
                raise _fail("the ondrel2 model host stopped before it was ready", detail)
            line += b
        if not line.startswith(b"READY "):
            raise _fail("the ondrel2 model host wrote an unexpected first line", repr(bytes(line[:200])))
        hello = json.loads(line[6:])
        want = {"fps": FPS, "width": WIDTH, "height": HEIGHT, "sample_rate": SAMPLE_RATE}
        if {k: hello.get(k) for k in want} != want:
            raise _fail("the ondrel2 model host serves an unexpected frame format", repr(hello))
        return hello

    # -- frames: one render ------------------------------------------------------

    def _frames(self, chunks):
        self._settle()
        render = _Render()
        self._active = render
        self.stop_reason = "rendering"
        try:
            self._send(render, _RESET)
        except _PipeError:
            render.finished = True
            raise _fail(_HOST_GONE, self._detail()) from None
        render.thread = threading.Thread(target=self._writer, args=(render, chunks), name="o2-feed", daemon=True)
        render.thread.start()
        try:
            expect = FIRST_INDEX
            tick = 0  # the next tick to show
            scratch = memoryview(bytearray(FRAME_BYTES))
            while True:
                idx = self._read_index(render)
                if idx == _END:
                    render.markers += 1
                    if (render.done or render.stop) and render.markers >= render.flushes:
                        break
                    continue
                if idx != expect and not render.stop:
                    raise _fail("the ondrel2 model host is out of step", f"frame index {idx}, expected {expect}")
                expect = idx + 1
                _first, end = host_record_ticks(idx)
                # Speech of n samples covers ceil(n / 800) ticks; the flush
                # renders whole chunks past the end, which are not the speech's.
                if render.done:
                    end = min(end, math.ceil(render.samples / SAMPLES_PER_FRAME))
                if render.stop or render.error is not None or end <= tick:
                    self._read_into(scratch, render)
                    continue
                frame = self._read_frame(render)
                while tick < end:
                    tick += 1
                    # The first image stands for several ticks: each its own array.
                    yield frame if tick == end else frame.copy()
                    if render.finished:  # interrupted while the caller held this frame
                        return
            render.finished = True
            if render.error is not None:
                self.stop_reason = "audio input failed"
                raise render.error
            if render.broken is not None:
                raise _fail("the ondrel2 model host stopped while rendering", self._detail())
            self.stop_reason = "end of audio"
        finally:
            if not render.finished:
                self._abort(render)
            if self._active is render:
                self._active = None

    # -- frames: records ---------------------------------------------------------

    def _wait_readable(self, render: _Render | None) -> None:
        """Wait until the host has output; end it if it owes some and stays silent."""
        since = time.monotonic()
        while not self._poll.poll(_POLL_SLICE * 1000):
            now = time.monotonic()
            if render is not None:
                if render.host_may_idle():
                    since = now
                    continue
                since = max(since, render.last_request)
            timeout = _REPLY_TIMEOUT
            if now - since >= timeout:
                self._lose_silent_host(timeout)

    def _lose_silent_host(self, timeout: float):
        self.stop_reason = "host stopped answering"
        self._closed = True
        try:
            self._proc.kill()  # also ends a stopped process; it cannot be asked
        except OSError:
            pass
        self._proc.wait()
        self._finalizer()
        message = f"the ondrel2 model host stopped answering (nothing in {timeout:g} s); it was ended"
        detail = self._detail()
        self._lost = f"{message}; {detail}"
        raise _fail(message, detail)

    def _read_into(self, view: memoryview, render: _Render | None = None) -> None:
        got = 0
        n = len(view)
        while got < n:
            self._wait_readable(render)
            k = os.readv(self._out, [view[got:]])
            if k == 0:
                raise _fail("the ondrel2 model host stopped while rendering", self._detail())
            got += k

    def _read_index(self, render: _Render | None = None) -> int:
        head = bytearray(4)
        self._read_into(memoryview(head), render)
        return struct.unpack("<i", head)[0]

    def _read_frame(self, render: _Render | None = None) -> np.ndarray:
        buf = bytearray(FRAME_BYTES)
        self._read_into(memoryview(buf), render)
        return np.frombuffer(buf, dtype=np.uint8).reshape(HEIGHT, WIDTH, 3)

    # -- frames: the writer ------------------------------------------------------

    def _send(self, render: _Render, *pieces) -> bool:
        """Write requests unless the render was stopped; False once stopped."""
        with self._wlock:
            if render.stop:
                return False
            for p in pieces:
                _write_all(self._in, p)
            render.last_request = time.monotonic()
            return True

    @staticmethod
    def _next_piece(render: _Render, it):
        render.awaiting_caller = True
        try:
            return next(it, _NO_MORE)
        finally:
            render.last_request = time.monotonic()
            render.awaiting_caller = False

    def _writer(self, render: _Render, chunks) -> None:
        # Errors of the caller's pieces (an unreadable file, a generator that
        # raised, OSErrors included) end the stream with a marker the reader
        # waits for; only a failed write means the host is gone.
        try:
            carry = b""
            while (piece := self._next_piece(render, chunks)) is not _NO_MORE:
                if render.stop:
                    return
                data = carry + bytes(piece) if carry else memoryview(piece).cast("B")
                if len(data) % 2:
                    carry = bytes(data[-1:])
                    data = data[:-1]
                else:
                    carry = b""
                pcm = np.frombuffer(data, dtype="<i2").astype(np.float32) * np.float32(1.0 / 32768.0)
                for at in range(0, len(pcm), _BLOCK):
                    block = pcm[at : at + _BLOCK]
                    render.samples += len(block)
                    if not self._send(render, struct.pack("<I", len(block)), block.astype("<f4", copy=False)):
                        return
            with self._wlock:
                if render.stop:
                    return
                # Counted before the flag that makes the reader trust the count.
                render.flushes += 1
                render.done = True
                _write_all(self._in, _FLUSH)
                render.last_request = time.monotonic()
        except _PipeError as e:
            render.broken = e.__cause__
        except BaseException as e:  # the caller's audio failed: end the stream, report it
            render.error = e
            self._stop(render)

    # -- interrupt: stopping a render --------------------------------------------

    def _stop(self, render: _Render) -> None:
        """Stop feeding and close the stream with a marker that the reader waits for.

        A reset and a flush end any stream in a bounded time: the flush then
        renders one chunk of silence, never the rest of a long clip.
        """
        with self._wlock:
            if render.stop or render.done:
                return
            # Counted before the flag that makes the reader trust the count.
            render.flushes += 1
            render.stop = True
            try:
                _write_all(self._in, _RESET + _FLUSH)
                render.last_request = time.monotonic()
            except _PipeError as e:
                render.broken = e.__cause__

    def _abort(self, render: _Render) -> None:
        """Stop a render midway and read its remaining records away.

        Reads are polled so that a writer blocked on a full pipe can finish its
        request (the host keeps reading while it can write) and the closing
        flush can go out.
        """
        if render.finished:
            return
        render.finished = True
        if self._closed or self._proc.poll() is not None:
            return
        scratch = memoryview(bytearray(FRAME_BYTES))
        deadline = time.monotonic() + 120.0
        if not (render.stop or render.done):
            # Written from its own thread: the request pipe may be full while
            # the host waits for this thread to read its records.
            threading.Thread(target=self._stop, args=(render,), name="o2-stop", daemon=True).start()
        try:
            while True:
                if (render.done or render.stop) and render.markers >= render.flushes:
                    break
                if render.broken is not None or time.monotonic() > deadline:
                    raise OSError("model host does not answer")
                r, _, _ = select.select([self._out], [], [], 0.05)
                if not r:
                    continue
                idx = self._read_index(render)
                if idx == _END:
                    render.markers += 1
                else:
                    self._read_into(scratch, render)
        except Exception as e:
            # A host that cannot be brought back into step is of no further use.
            self.stop_reason = "host lost"
            self._closed = True
            self._finalizer()
            self._lost = f"the ondrel2 model host could not be brought back into step ({e}); {self._detail()}"

    def _settle(self) -> None:
        if self._active is not None and not self._active.finished:
            self._abort(self._active)
        self._active = None
