"""Real-time streaming avatar for voice agents.

`AsyncAvatar` takes pushed speech at any sample rate and hands out one
`VideoFrame` per tick of the model's frame rate, each with its slice of audio:

    avatar = await AsyncAvatar.create(model_path="~/avatars/anna")
    await avatar.push_audio(pcm_bytes, sample_rate=16000, last_chunk=True)
    async for frame in avatar.run():
        ...
    await avatar.shutdown()

This class is the asyncio shell: queues, tasks and the consumer. Frame
production is the work of the `FrameProducer` that each object owns
(`orvane._avatar_producer`); PCM work and timing arithmetic are in the native
core `orvane._avatar_core`. The module constants, the end sentinel and the PCM
helpers, which both use, live in `orvane._avatar_shared` and are this
module's names too.
"""
import asyncio
import dataclasses
import os
import logging
import time
from collections.abc import AsyncIterator
from concurrent.futures import ThreadPoolExecutor  # noqa: F401  (the engine worker's pool type)
from pathlib import Path

import numpy as np

from . import _core  # noqa: F401  (the native engine runtime)
from . import _avatar_core
from ._loader import NativeFixtureLoaderMixin
from ._exceptions import OrvaneError, ModelLoadError, ModelNotFoundError, RuntimeNotReadyError  # noqa: F401
from ._models import AudioChunk, VideoControl, VideoFrame  # noqa: F401
from ._models import INT16_MAX  # noqa: F401
from ._avatar_shared import (  # noqa: F401  (the module's constants, also for its callers)
    _SAMPLE_RATE_HZ,
    _FPS,
    _LOOKBACK_TICKS,
    _STREAM_FLUSH_PAD_TICKS,
    _DEFAULT_OUTPUT_SIZE,
    _V2_DRAIN_STALL_S,
    _V2_FLUSH_PAD_TICKS,
    _FIRST_FRAME_WAIT_S,
    _FIRST_FRAME_POLL_S,
    _StreamEnd,
    _STREAM_END,
    _SYNC_LEAD_S,
    _O2_PREROLL_FRAMES,
    _O2_CHUNK0_FRAMES,
    _O2_CHUNK_FRAMES,
    _O2_START_MARGIN_S,
    _O2_R1_FACTOR,
    _O2_FEED_SLICE_SAMPLES,
    _O2_CATCHUP_S,
    _NO_MODEL,
    _i16_to_f32,
    _resample_linear,
    _filter_queue,
    _is_terminal,
)
from ._avatar_producer import FrameProducer

_log = logging.getLogger("orvane")

_now = time.monotonic


def _clock():
    # The producer times with this module's clock as it stands at each call,
    # so a clock put in place of `_now` here times the whole stream.
    return _now()


_SYNC_SINK_ERROR = (
    "sync_to() needs the LiveKit plugin's AvatarSession (after start()), an AvatarRunner, its "
    "AVSynchronizer, an rtc.AudioSource or a function returning the seconds of audio queued; got "
)


def _queued_reader(sink):
    """A function of no arguments giving the seconds of audio queued in `sink`."""
    if callable(sink) and not hasattr(sink, "queued_duration"):
        return sink
    src = sink
    # A plugin session leads to its runner, that to its synchronizer, that to
    # its audio source; a step that is missing or none is passed over.
    for name in ("_avatar_runner", "av_sync", "_audio_source"):
        nxt = getattr(src, name, None)
        if nxt is not None:
            src = nxt
    if hasattr(src, "queued_duration"):
        return lambda: src.queued_duration
    raise TypeError(_SYNC_SINK_ERROR + type(sink).__name__)


def _is_frame_with_voice_and_picture(item):
    return isinstance(item, VideoFrame) and item.bgr_image is not None and item.audio_chunk is not None


class AsyncAvatar(NativeFixtureLoaderMixin):
    """Streaming runtime: push speech, iterate `run()` for frames."""

    def __init__(self, *, input_buffer_size: int = 0, output_buffer_size: int = 6,
                 output_size: tuple[int, int] | None = _DEFAULT_OUTPUT_SIZE, num_threads: int = 0) -> None:
        from collections import deque

        self._num_threads = num_threads
        self._output_size = output_size
        self._fixture = None
        self._runtime = None
        self._model_path = None
        # asyncio queues treat a capacity of 0 or less as unbounded.
        self._in_queue = asyncio.Queue(maxsize=input_buffer_size)
        self._out_queue = asyncio.Queue(maxsize=output_buffer_size)
        self._producer_task = None
        self._running = False
        self._stop_event = asyncio.Event()
        self._interrupt_event = asyncio.Event()
        self._audio_queued = None
        self._sync_pend = deque()
        self._stream_pushed = 0
        self._engine_executor = None
        self._playout = None
        self._emitter_task = None
        self._playout_reset = False
        # The forwarder of a stream without a playout clock: the frames the
        # producer has made wait in the outbox on their way to the output queue.
        self._outbox = None
        self._forwarder_task = None
        # Set whenever a held picture moves on (and by a barge-in or a stop):
        # wakes a producer that holds as much as it may render ahead.
        self._room = asyncio.Event()
        # Barge-ins so far: a frame taken before the latest one belongs to an
        # abandoned utterance.
        self._interrupts = 0
        # How long the chunked engine has taken to render, for the start of
        # its utterances at an output size; kept from stream to stream.
        self._render_pace = _avatar_core.RenderPace()
        # What makes the frames of this object's streams.
        self._producer = FrameProducer(self, _clock)

    # -- creation and model loading -------------------------------------------------

    @classmethod
    async def create(
        cls,
        *,
        model_path: str | os.PathLike[str] | None = None,
        input_buffer_size: int = 0,
        output_buffer_size: int = 6,
        num_threads: int = 0,
        verbose: object = None,
        batch_workers: int = 1,
        quality: str = "medium",
        identity: object = None,
        output_size: tuple[int, int] | None = _DEFAULT_OUTPUT_SIZE,
    ) -> "AsyncAvatar":
        # verbose, batch_workers, quality and identity are accepted for callers
        # of the batch interface: streaming renders in real time only, and the
        # face is part of the model file.
        if model_path is None:
            raise ValueError("AsyncAvatar.create: model_path is required")
        path = Path(model_path).expanduser()
        if not path.exists():
            raise ModelNotFoundError(f"Pellar model not found: {path}")
        obj = cls(
            input_buffer_size=input_buffer_size,
            output_buffer_size=output_buffer_size,
            output_size=output_size,
            num_threads=num_threads,
        )
        from ._imx_engine import engine_id_for_path

        obj._engine_id = engine_id_for_path(str(path))
        loop = asyncio.get_running_loop()
        # Loading takes long; the loop keeps serving other tasks meanwhile.
        await loop.run_in_executor(None, obj._load_fixture_blocking, str(path))
        return obj

    async def set_model(self, model_path: str | os.PathLike[str]) -> None:
        path = Path(model_path).expanduser()
        if not path.exists():
            raise ModelNotFoundError(f"Pellar model not found: {path}")
        await self.stop()
        loop = asyncio.get_running_loop()
        from ._imx_engine import engine_id_for_path

        self._engine_id = engine_id_for_path(str(path))
        await loop.run_in_executor(None, self._load_fixture_blocking, str(path))
        self._render_pace.clear()  # the render times were the previous model's

    # -- audio input ------------------------------------------------------------------

    async def push_audio(self, data: bytes | bytearray | memoryview | np.ndarray, sample_rate: float,
                         last_chunk: bool = True) -> None:
        if self._fixture is None and getattr(self, "_released", False):
            # Torn down: nothing would ever render this speech.
            raise RuntimeNotReadyError(_NO_MODEL)
        # A rate that is no rate fails here, at the caller's push, rather than
        # later in the producer, where it would end the stream.
        _avatar_core.check_sample_rate(sample_rate)
        unit = VideoControl.from_audio(data, sample_rate, last_chunk)
        # The arrival is on record before a bounded queue makes the put wait.
        # It counts the unit's bytes: len() of an int16 array would count
        # items, half of what the speech lasts.
        self._note_arrival(_avatar_core.pcm_bytes_seconds(unit.audio.data.nbytes, float(sample_rate or 1)))
        if last_chunk:
            self._arrival_ended()
        await self._in_queue.put(unit)

    async def push(self, control: VideoControl) -> None:
        await self._in_queue.put(control)

    def _note_arrival(self, seconds):
        self._producer.note_arrival(seconds)

    def _arrival_ended(self):
        self._producer.arrival_ended()

    def _arrival_dropped(self):
        self._producer.arrival_dropped()

    async def flush(self) -> None:
        self._arrival_ended()
        await self._in_queue.put(VideoControl(end_of_speech=True))

    # -- frame consumer ---------------------------------------------------------------

    def run(self) -> AsyncIterator[VideoFrame]:
        return self._run_iter()

    async def _run_iter(self):
        producer = self._producer_task
        if self._running and producer is not None and producer.done():
            # The stream's producer has ended (it forwarded its error and the
            # end of stream): a new iteration starts a new stream rather than
            # wait on a queue that nothing fills any more.
            await self.stop()
        if not self._running:
            # What a torn-down stream left behind (the end sentinels of
            # cleanup() and of its cancelled producer) must not end this one.
            self._drain_queue(self._out_queue)
        await self._ensure_running()
        # This iteration belongs to the stream just started, which ends when
        # its stop event is set (stop(), set_model(), the teardown). That
        # ends the iteration too, also when the end of stream never reaches
        # it: stop() discards what is queued, and the caller may have been
        # busy elsewhere meanwhile.
        stopped = self._stop_event
        pend = self._sync_pend
        q = self._out_queue
        take = None  # the outstanding get on the output queue, kept across timed waits
        halt = None  # waits for `stopped`, made at the first wait on the queue
        try:
            while True:
                if stopped.is_set():
                    item = _STREAM_END
                    taken_at = self._interrupts
                elif self._audio_queued is None and not pend and take is None and not q.empty():
                    item = q.get_nowait()
                    taken_at = self._interrupts
                else:
                    # A take left outstanding when sync went off is still the
                    # next item's road: a second get beside it would lose one.
                    if take is None:
                        take = asyncio.ensure_future(self._take_from(q))
                    if halt is None:
                        halt = asyncio.ensure_future(stopped.wait())
                    timeout = max(0.0, pend[0][0] - _now()) if pend else None
                    await asyncio.wait((take, halt), timeout=timeout, return_when=asyncio.FIRST_COMPLETED)
                    while pend and pend[0][0] <= _now():
                        yield pend.popleft()[1]
                    if not take.done():
                        continue
                    item, taken_at = take.result()
                    take = None
                if item is _STREAM_END:
                    while pend:
                        front = pend[0]
                        await asyncio.sleep(max(0.0, front[0] - _now()))
                        # A barge-in during the wait dropped what was held.
                        if pend and pend[0] is front:
                            yield pend.popleft()[1]
                    return
                if isinstance(item, BaseException):
                    raise item
                if taken_at != self._interrupts:
                    # Taken off the queue before a barge-in that came while
                    # this iterator was handing out held pictures: a frame of
                    # the abandoned utterance, which interrupt() could no
                    # longer drop.
                    continue
                if self._audio_queued is not None and _is_frame_with_voice_and_picture(item):
                    yield dataclasses.replace(item, bgr_image=None)
                    if taken_at != self._interrupts:
                        # The caller barged in on the voice just handed out:
                        # its picture is never shown.
                        continue
                    # The caller has handed this voice to its sink by now, so the
                    # reading counts it as queued.
                    try:
                        queued = float(self._audio_queued())
                    except Exception:
                        queued = 0.0
                    voice = item.audio_chunk
                    due = _avatar_core.picture_due(
                        _now(), queued, _sample_count(voice.data), float(voice.sample_rate), _SYNC_LEAD_S
                    )
                    pend.append((due, dataclasses.replace(item, audio_chunk=None, end_of_speech=False)))
                    continue
                yield item
        except asyncio.CancelledError:
            await self.stop()
            raise
        finally:
            for task in (take, halt):
                if task is not None:
                    task.cancel()

    async def _take_from(self, q):
        # The item and the barge-ins made before it was taken, read in the
        # same step as the take.
        item = await q.get()
        return item, self._interrupts

    def sync_to(self, sink: object) -> None:
        if sink is None:
            self._audio_queued = None
        else:
            self._audio_queued = _queued_reader(sink)

    # -- barge-in and stop ------------------------------------------------------------

    async def stop(self) -> None:
        if not self._running:
            return
        self._stop_event.set()
        self._room.set()  # a producer holding all it may render ahead sees the stop
        wake = VideoControl(end_of_speech=True)
        try:
            self._in_queue.put_nowait(wake)  # wakes a waiting producer
        except asyncio.QueueFull:
            pass
        producer = self._producer_task
        try:
            if producer is not None:
                drain_task = asyncio.ensure_future(self._drain_out_queue_until(producer))
                try:
                    await self._wait_producer(producer)
                finally:
                    drain_task.cancel()
                    try:
                        await drain_task
                    except BaseException:
                        pass
        finally:
            # A producer busy when the stop came ends without taking its
            # wake-up. Left queued, it would open the next stream with the end
            # of an utterance that was never opened.
            _filter_queue(self._in_queue, lambda it: it is not wake)
        self._producer_task = None
        for name in ("_emitter_task", "_forwarder_task"):
            task = getattr(self, name)
            if task is not None:
                if not task.done():
                    task.cancel()
                    try:
                        await task
                    except BaseException:
                        pass
                setattr(self, name, None)
        self._playout = None
        self._outbox = None
        self._running = False
        self._drain_queue(self._out_queue)

    @staticmethod
    async def _wait_producer(producer):
        # Up to 5 s for the producer to wind down, then a cancel and 1 s more.
        # A cancellation (of the producer, or of whoever awaits stop()) is
        # swallowed; an error that ended the producer goes to the caller.
        try:
            await asyncio.wait((producer,), timeout=5.0)
        except asyncio.CancelledError:
            return
        if not producer.done():
            producer.cancel()
            try:
                await asyncio.wait((producer,), timeout=1.0)
            except asyncio.CancelledError:
                return
            if producer.done() and not producer.cancelled():
                exc = producer.exception()
                if exc is not None and not isinstance(exc, asyncio.TimeoutError):
                    raise exc
            return
        if producer.cancelled():
            return
        exc = producer.exception()
        if exc is not None:
            raise exc

    async def _drain_out_queue_until(self, producer_task):
        # Keeps the bounded output queue moving so the ending producer's puts
        # never wait for a consumer that is gone.
        while not producer_task.done():
            try:
                await asyncio.wait_for(self._out_queue.get(), 0.1)
            except asyncio.TimeoutError:
                continue
            except asyncio.CancelledError:
                return

    # -- shutdown ---------------------------------------------------------------------

    async def shutdown(self) -> None:
        await self.stop()
        self._close_runtime()
        self._runtime = None
        self._fixture = None
        self._released = True

    def set_identity(self, identity: object) -> None:
        # The reference face is inside the model file.
        return None

    # -- properties and settings ------------------------------------------------------

    class _SettingsProxy:
        INPUT_SAMPLE_RATE = _SAMPLE_RATE_HZ
        PROCESS_IDLE_VIDEO = False
        ALLOW_VIDEO_SCRIPT_UPDATE = True
        OUTPUT_WIDTH = 1280
        FPS = _FPS

        def __init__(self, fps=_FPS):
            self.FPS = int(fps)

    @property
    def settings(self) -> "AsyncAvatar._SettingsProxy":
        return type(self)._SettingsProxy(self._engine_fps)

    @property
    def _engine_fps(self):
        # The model's own cadence, the one the producer slices ticks by.
        fx = self._fixture
        if fx is None:
            return _FPS
        try:
            spt = int(fx.audio_samples_per_tick)
            rate = int(fx.audio_sample_rate)
            return int(_avatar_core.fps_from_cadence(rate, spt, _FPS))
        except Exception:
            return _FPS

    async def start(self, **_ignored: object) -> None:
        # The model loads in create(); a stream starts at the first step of run().
        return None

    def interrupt(self) -> None:
        if not self._running:
            return
        # From here on nothing of the abandoned utterance reaches the
        # consumer: what is queued is dropped below, and a frame that was in
        # someone's hands (being pulled, fitted, put or handed over) is
        # dropped where it would have gone on.
        self._interrupts += 1
        self._drain_queue(self._in_queue)
        # A producer that has already ended left its error and the end of
        # stream: the consumer still needs both, or it would wait for ever.
        _filter_queue(self._out_queue, _is_terminal)
        if self._outbox is not None:
            _filter_queue(self._outbox, _is_terminal)
        self._sync_pend.clear()
        if self._playout is not None:
            _filter_queue(self._playout, _is_terminal)
            self._playout_reset = True
        if self._playout is not None or self._producer.feeds_in_slices():
            # The start of the next reply is judged by its own arrival and
            # render times.
            self._arrival_dropped()
            self._o2_r0 = None
        self._interrupt_event.set()
        self._room.set()

    @staticmethod
    def _drain_queue(q):
        while True:
            try:
                q.get_nowait()
            except asyncio.QueueEmpty:
                return

    @property
    def video_graph(self) -> None:
        return None

    @property
    def transaction_id(self) -> str:
        tid = getattr(self, "_transaction_id", None)
        if tid:
            return tid
        import uuid

        self._transaction_id = str(uuid.uuid4())
        return self._transaction_id

    def _regenerate_transaction_id(self):
        import uuid

        self._transaction_id = str(uuid.uuid4())

    # -- first frame ------------------------------------------------------------------

    def get_first_frame(self) -> np.ndarray | None:
        if self._fixture is None or self._runtime is None:
            _log.warning("orvane: no first frame — no model is loaded (await AsyncOrvane.create(model_path=...))")
            return None
        if self._output_size is not None:
            width, height = int(self._output_size[0]), int(self._output_size[1])
            return np.zeros((height, width, 3), np.uint8)
        frame = self._wait_source_frame(_FIRST_FRAME_WAIT_S)
        if frame is not None:
            return frame
        try:
            w = int(self._fixture.frame_width)
            h = int(self._fixture.frame_height)
        except Exception as e:
            _log.warning("orvane: no first frame — this model cannot say how big a frame is (%s: %s)", type(e).__name__, e)
            return None
        if w > 0 and h > 0:
            _log.warning(
                "orvane: the engine produced no resting frame in %.1fs; reporting this model's own %dx%d geometry "
                "with a blank frame so the session can still start",
                _FIRST_FRAME_WAIT_S,
                w,
                h,
            )
            return np.zeros((h, w, 3), np.uint8)
        _log.warning("orvane: no first frame — this model reports a %dx%d frame size", w, h)
        return None

    def _wait_source_frame(self, timeout_s):
        deadline = _now() + (timeout_s if timeout_s > 0.0 else 0.0)
        why = None
        while True:
            try:
                frame = self._runtime.get_source_frame(0)
            except Exception as e:
                why = e
                frame = None
            if frame is not None and getattr(frame, "size", 0) > 0:
                return frame
            if _now() >= deadline:
                break
            time.sleep(_FIRST_FRAME_POLL_S)
        if why is not None:
            _log.warning("orvane: the engine had no resting frame after %.1fs (%s: %s)", timeout_s, type(why).__name__, why)
        return None

    # -- teardown ---------------------------------------------------------------------

    def _end_stream_before_close(self):
        if not getattr(self, "_running", False):
            return
        ev = getattr(self, "_stop_event", None)
        if ev is not None:
            try:
                ev.set()
            except Exception:
                pass
        for name in ("_producer_task", "_emitter_task", "_forwarder_task"):
            task = getattr(self, name, None)
            setattr(self, name, None)
            if task is not None:
                try:
                    if not task.done():
                        task.cancel()
                except Exception:
                    pass
        self._playout = None
        self._outbox = None
        self._running = False
        try:
            q = self._out_queue
            while not q.empty():
                q.get_nowait()
            q.put_nowait(_STREAM_END)
        except Exception:
            pass

    def _close_runtime(self):
        worker = getattr(self, "_engine_executor", None)
        self._engine_executor = None
        if worker is not None:
            # Every engine call already handed to the worker runs to its end
            # before the runtime is closed under it.
            worker.shutdown(wait=True)
        close = getattr(self._runtime, "close", None)
        if close is not None:
            try:
                close()
            except Exception as e:
                _log.warning("orvane: releasing the engine failed (%s: %s)", type(e).__name__, e)

    def cleanup(self) -> None:
        self._end_stream_before_close()
        self._close_runtime()
        self._released = True
        if self._fixture is None:
            return
        self._fixture = None
        self._runtime = None

    # -- stream properties ------------------------------------------------------------

    @property
    def frame_width(self) -> int | None:
        if self._fixture is None:
            return None
        if self._output_size is not None:
            return int(self._output_size[0])
        return int(self._fixture.frame_width)

    @property
    def frame_height(self) -> int | None:
        if self._fixture is None:
            return None
        if self._output_size is not None:
            return int(self._output_size[1])
        return int(self._fixture.frame_height)

    @property
    def sample_rate(self) -> int:
        return _SAMPLE_RATE_HZ

    @property
    def fps(self) -> int:
        return self._engine_fps

    @property
    def samples_per_tick(self) -> int:
        if self._fixture is None:
            raise RuntimeNotReadyError("Fixture not loaded; await create() first.")
        return int(self._fixture.audio_samples_per_tick)

    # -- frame production ---------------------------------------------------------------
    # The producer does this work on the object's own state. Its steps are
    # called by these names, by the producer too, so that a step replaced on
    # the object or in a subclass is the one that runs.

    async def _ensure_running(self):
        await self._producer.ensure_running()

    async def _produce_frames(self):
        await self._producer.produce_frames()

    def _fresh_runtime(self, fx):
        return self._producer.fresh_runtime(fx)

    def _is_o2_stream(self):
        return self._producer.is_o2_stream()

    async def _emit_out(self, item):
        await self._producer.emit_out(item)

    async def _emit_clock(self):
        await self._producer.emit_clock()

    async def _forward_frames(self):
        await self._producer.forward_frames()

    async def _clock_wait(self, q, timeout):
        return await self._producer.clock_wait(q, timeout)

    def _drop_queued_resting(self):
        self._producer.drop_queued_resting()

    async def _engine(self, fn, *args):
        return await self._producer.engine(fn, *args)

    def _is_v2_stream(self):
        return self._producer.is_v2_stream()

    async def _drain_v2_tail(self, *, rt, pcm_buf, spt, ticks_emitted, tail_total, message_id, out_size=None):
        return await self._producer.drain_v2_tail(
            rt=rt, pcm_buf=pcm_buf, spt=spt, ticks_emitted=ticks_emitted, tail_total=tail_total,
            message_id=message_id, out_size=out_size,
        )

    async def _emit_ready_ticks(
        self, *, rt, pcm_buf, spt, out_size, ticks_emitted, message_id, eos_padding, tail_total=None, mark_last=True
    ):
        return await self._producer.emit_ready_ticks(
            rt=rt, pcm_buf=pcm_buf, spt=spt, out_size=out_size, ticks_emitted=ticks_emitted, message_id=message_id,
            eos_padding=eos_padding, tail_total=tail_total, mark_last=mark_last,
        )


def _sample_count(data):
    size = getattr(data, "size", None)
    if size is not None:
        return int(size)
    return len(data) // 2  # raw 16-bit PCM bytes


__all__ = ["AsyncAvatar"]
