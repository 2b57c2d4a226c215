"""Frame production of the asyncio streaming runtime.

`FrameProducer` is the part of a stream (`orvane._avatar.AsyncAvatar`) that
makes frames: the producer task that turns queued speech into ticks on the
engine runtime, the single engine worker thread that runs the runtime's
blocking calls, the utterance tail, the audio-arrival window, and the playout
clock that paces the chunked frames of second-generation ondrel avatars at
their own size.

Frames go to the consumer's bounded output queue through a task of their
own: the playout clock on clocked streams, else the forwarder, which fits
each picture into the output size on its way out. So the producer never
waits for the consumer's pace: it goes on feeding the engine the speech that
has come, and the engine renders ahead of playback, until it holds a bounded
stretch of pictures at the model's own size (`orvane._avatar_core`'s
render-ahead bound). A barge-in drops whatever of the abandoned utterance has
not reached the consumer: its frames are never handed on once `interrupt()`
has returned.

The stream owns one producer and hands it every call of this kind. The state
stays on the stream, where its callers read and set it (queues, events, the
runtime, the arrival window, the push timings); the producer keeps only what
its own tasks hold in hand. Where the producer needs one of the stream's own
steps (`_emit_out`, `_engine`, `_emit_ready_ticks`, ...) it calls it on the
stream, so that a step replaced on the stream, by a subclass or on the
object, is the one that runs.

Every count, slice and timing decision is made by the native core
`orvane._avatar_core`; this module only awaits, queues and calls.
"""
import asyncio
import dataclasses
import logging
import weakref
from collections import deque
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from . import _avatar_core as _C
from . import _core
from ._avatar_shared import (
    _NO_MODEL,
    _SAMPLE_RATE_HZ,
    _STREAM_END,
    _V2_DRAIN_STALL_S,
    _filter_queue,
    _i16_to_f32,
    _is_terminal,
    _item_kind,
    _resample_linear,
)
from ._models import INT16_MAX, AudioChunk, VideoControl, VideoFrame

_log = logging.getLogger("orvane")

_PICTURES = (_C.ItemKind.PICTURE, _C.ItemKind.PICTURE_EOS)


def _as_i16(data):
    if isinstance(data, (bytes, bytearray, memoryview)):
        return np.frombuffer(data, dtype="<i2").astype(np.int16, copy=False)
    return np.ascontiguousarray(data, dtype=np.int16).reshape(-1)


def _picture_of(result):
    # The runtime hands back (cluster, picture); the cluster is not used here.
    if not isinstance(result, (tuple, list)) or len(result) != 2:
        raise ValueError(f"the engine returned {type(result).__name__}, not a (cluster, picture) pair")
    return result[1]


def _pulled_picture(rt):
    """The runtime's next picture at the model's own size (on the engine worker: pulling may render)."""
    return _picture_of(rt.pull_frame(-1))


def _needs_fit(item, size):
    if size is None or not isinstance(item, VideoFrame) or item.bgr_image is None:
        return False
    shape = getattr(item.bgr_image, "shape", None)
    return shape is None or tuple(shape[:2]) != (int(size[1]), int(size[0]))


class _StartGate:
    """The frames of a chunked stream without a clock, held until their
    utterance may start: the playout clock's start rule, in its core, over
    the frames held here; once started, the utterance's frames go on until
    the one that ends it."""

    def __init__(self, fps, spt, now, seen):
        self.clk = _C.PlayoutClock(fps, spt, now)
        self.items = deque()
        self.seen = seen  # the barge-ins that the items held here came after

    def __len__(self):
        return len(self.items)

    def add(self, item):
        self.items.append(item)
        self.clk.push(_item_kind(item))

    def forget_if_interrupted(self, interrupts):
        """After a barge-in, drops what the gate held of the abandoned
        utterance (what comes from here on is the next reply's); whether it
        dropped anything."""
        if interrupts == self.seen:
            return False
        self.seen = interrupts
        held = list(self.items)
        self.items = deque(held[i] for i in self.clk.reset())
        return True

    def ready_to_go(self, now, arrival, chunk1, r0, steady):
        if not self.items:
            return False
        return self.clk.playing or self.clk.decide_start(now, arrival, chunk1, r0, steady)

    def pop(self):
        self.clk.take_front()
        return self.items.popleft()

    def pop_terminal(self):
        # Stopping: the end of stream (and an error before it) goes out at
        # once; the frames held with it are dropped.
        held = list(self.items)
        order = self.clk.drain_terminals()
        self.items = deque(held[i] for i in order[1:])
        for item in self.items:
            self.clk.push(_item_kind(item))
        return held[order[0]]


class FrameProducer:
    """Producer, engine worker, tail, arrival window and playout clock of one stream.

    `stream` is the `AsyncAvatar` that owns this producer; it is held weakly,
    so that a stream dropped without a shutdown still releases its model at
    once. `now` is the stream's monotonic clock, read at each use.
    """

    def __init__(self, stream, now):
        self._s = weakref.proxy(stream)
        self._now = now
        self._clock = None  # the running playout clock's state, for the pictures it holds
        self._forwarding = False  # the forwarder has a frame in hand
        self._gate = None  # the forwarder's start gate, on chunked streams

    # -- engine worker and stream kinds -------------------------------------------

    async def engine(self, fn, *args):
        """Runs `fn(*args)` on the single engine worker and returns its result."""
        s = self._s
        ex = s._engine_executor
        if ex is None:
            ex = ThreadPoolExecutor(max_workers=1, thread_name_prefix="orvane-engine")
            s._engine_executor = ex
        return await asyncio.get_running_loop().run_in_executor(ex, fn, *args)

    def is_v2_stream(self):
        from ._engine_version import is_v2_engine

        return bool(is_v2_engine(getattr(self._s, "_engine_id", None)))

    def is_o2_stream(self):
        from .unified_header import ENGINE_ONDREL2

        return getattr(self._s, "_engine_id", None) == ENGINE_ONDREL2 and self._s._output_size is None

    def feeds_in_slices(self):
        # The chunked engine, at any size: a backlog pushed whole would keep
        # every picture back until all of it had been rendered.
        from .unified_header import ENGINE_ONDREL2

        return getattr(self._s, "_engine_id", None) == ENGINE_ONDREL2

    def fresh_runtime(self, fx):
        """The runtime for a new utterance: the same one reset (version 2), else a new one."""
        s = self._s
        if s._is_v2_stream():
            rt = s._runtime
            try:
                rt.reset_stream()
            except Exception as e:
                _log.warning("orvane: could not reset the engine between utterances (%s: %s)", type(e).__name__, e)
            return rt
        return _core.Runtime(fx)

    def held(self):
        """Pictures made and not yet in the output queue: waiting for the
        forwarder or the playout clock, or in their hands."""
        s = self._s
        n = 0
        if s._outbox is not None:
            n += s._outbox.qsize() + int(self._forwarding)
            if self._gate is not None:
                n += int(self._gate.clk.ready)
        if s._playout is not None:
            n += s._playout.qsize() + (int(self._clock.ready) if self._clock is not None else 0)
        return n

    async def _wait_for_room(self):
        # The render-ahead bound: the consumer's pace holds production back
        # only once this much is made ahead of it. A barge-in or a stop ends
        # the wait; so does every frame the forwarder or the clock passes on.
        s = self._s
        fps = s._engine_fps
        while not _C.may_hold_more(self.held(), fps) and not self._stream_events_set() and self._passed_on():
            s._room.clear()
            await s._room.wait()

    def _passed_on(self):
        # Whether a task takes the held pictures on: one that has ended (on an
        # error, or cancelled) never makes room again.
        s = self._s
        task = s._emitter_task if s._playout is not None else s._forwarder_task
        return task is not None and not task.done()

    async def emit_out(self, item):
        s = self._s
        if s._interrupt_event.is_set() and not _is_terminal(item):
            return  # of the utterance that a barge-in has abandoned
        if s._playout is None and s._outbox is None:
            # Composed at the output size, straight into the bounded output
            # queue: the consumer's pace holds the producer back here.
            await self.put_current(s._out_queue, item)
            return
        if isinstance(item, VideoFrame) and item.bgr_image is not None:
            await self._wait_for_room()
            if s._interrupt_event.is_set():
                return
        if s._playout is not None:
            s._playout.put_nowait(item)  # unbounded
        else:
            if not self._passed_on():
                # The forwarder ended on an error, which it has passed on to
                # the consumer: nothing made from now on would reach it.
                raise RuntimeError("the stream's frame forwarder has ended")
            s._outbox.put_nowait(item)  # unbounded; held() bounds what the producer adds

    async def put_current(self, q, item):
        """Puts `item` on the bounded queue `q`, unless a barge-in came while
        the put waited for room: a frame of the abandoned utterance must not
        follow `interrupt()`, which emptied the queue and so made the room."""
        s = self._s
        gen = s._interrupts
        await q.put(item)
        if s._interrupts != gen and not _is_terminal(item):
            # Nothing has run since the put: the item is still on the queue.
            _filter_queue(q, lambda it: it is not item)
            return False
        return True

    async def forward_frames(self):
        """The forwarder: frames from the outbox to the output queue, in order,
        each picture fitted into the output size on the way (off the event
        loop, and off the engine worker, which may be rendering meanwhile).

        The chunked engine's frames come in bursts, a chunk of pictures at a
        time; with no clock to buffer them, the forwarder starts each of its
        utterances by the playout clock's rule (its preroll, its end, or the
        next chunk expected in time) and then hands the frames on as fast as
        the consumer takes them. Other engines' frames go on as they come."""
        s = self._s
        try:
            if not self.feeds_in_slices():
                await self._forward(self._next_from_outbox)
                return
            fx = s._fixture
            spt = int(fx.audio_samples_per_tick) if fx is not None else 800
            self._gate = _StartGate(s._engine_fps, spt, self._now(), s._interrupts)
            try:
                await self._forward(self._next_through_gate)
            finally:
                self._gate = None
        except Exception as e:
            # A frame that cannot be handed on (a picture that cannot be
            # fitted into the output size, ...) ends the stream's output as
            # the producer's own errors do: the error, then the end.
            try:
                await s._out_queue.put(e)
                await s._out_queue.put(_STREAM_END)
            except Exception:
                pass

    async def _next_from_outbox(self):
        return await self._s._outbox.get()

    async def _next_through_gate(self):
        """The gate's next frame to hand on, once its utterance may start."""
        s = self._s
        gate, box = self._gate, s._outbox
        while True:
            if gate.forget_if_interrupted(s._interrupts):
                s._room.set()
            while True:
                try:
                    gate.add(box.get_nowait())
                except asyncio.QueueEmpty:
                    break
            if s._stop_event.is_set() and gate.clk.has_terminal:
                return gate.pop_terminal()
            # The next chunk's render is judged at the slowest recent pace,
            # which the consumer's pace cannot make up for once it has started.
            slowest = s._render_pace.estimate(_C.O2_CHUNK_FRAMES)
            if gate.ready_to_go(self._now(), self._arrival_window(), lambda: self.chunk1_audio_s(gate.clk),
                                getattr(s, "_o2_r0", None), slowest):
                return gate.pop()
            # The start rule looks at the time as well as at what has come:
            # ask again a tick later, or sooner when a frame comes.
            it = await self.clock_wait(box, 1.0 / s._engine_fps if len(gate) else None)
            if it is not None:
                if gate.forget_if_interrupted(s._interrupts):
                    s._room.set()
                gate.add(it)

    async def _forward(self, next_item):
        s = self._s
        out = s._out_queue
        size = s._output_size
        loop = asyncio.get_running_loop()
        # Fitting has a thread of its own: the engine worker may be rendering
        # meanwhile, and one thread keeps the pictures' memory in one place.
        fitter = None
        try:
            while True:
                item = await next_item()
                self._forwarding = True
                try:
                    gen = s._interrupts
                    if _needs_fit(item, size):
                        if fitter is None:
                            fitter = ThreadPoolExecutor(max_workers=1, thread_name_prefix="orvane-fit")
                        w, h = int(size[0]), int(size[1])
                        bgr = await loop.run_in_executor(fitter, _C.fit_picture, item.bgr_image, w, h)
                        if s._interrupts != gen:
                            continue  # dropped by a barge-in while it was being fitted
                        item = dataclasses.replace(item, bgr_image=bgr)
                    await self.put_current(out, item)
                finally:
                    self._forwarding = False
                    s._room.set()
                if item is _STREAM_END:
                    return
        finally:
            if fitter is not None:
                fitter.shutdown(wait=False)

    def chunk1_audio_s(self, clk):
        """Seconds of audio after which the engine renders its second chunk:
        the runtime's own schedule, else the model's as `clk` times it."""
        f = getattr(self._s._runtime, "samples_for_chunk", None)
        if f is not None:
            try:
                return _C.StartTiming.chunk1_from_samples(float(f(1)))
            except Exception:
                pass
        return clk.timing.model_chunk1_s()

    async def ensure_running(self):
        s = self._s
        if s._fixture is None or s._runtime is None:
            from ._exceptions import RuntimeNotReadyError

            raise RuntimeNotReadyError(_NO_MODEL)
        if s._running:
            return
        s._stop_event = asyncio.Event()
        s._interrupt_event = asyncio.Event()
        s._room = asyncio.Event()
        s._running = True
        if s._is_o2_stream():
            s._playout = asyncio.Queue()
            s._playout_reset = False
            s._emitter_task = asyncio.create_task(s._emit_clock(), name="orvane-o2-playout-clock")
        elif s._output_size is None or s._is_v2_stream():
            # Pictures pulled from the engine wait in the outbox at the
            # model's own size; composed ones go straight out.
            s._outbox = asyncio.Queue()
            s._forwarder_task = asyncio.create_task(s._forward_frames(), name="orvane-frame-forwarder")
        s._producer_task = asyncio.create_task(s._produce_frames(), name="orvane-pellar-async-producer")

    # -- producer -------------------------------------------------------------------

    async def produce_frames(self):
        s = self._s
        fx = s._fixture
        spt = int(fx.audio_samples_per_tick)
        fps = s._engine_fps
        out_size = s._output_size
        native = out_size is None
        rt = s._runtime
        buf = _C.PcmBuffer()  # the utterance's audio at 16 kHz, grown in place
        ticks_emitted = 0
        current_message_id = None
        # Whether an utterance is open; its message id, which may be None,
        # only labels its frames.
        in_utterance = False
        cancelled = None
        try:
            while not s._stop_event.is_set():
                control = None
                if not s._interrupt_event.is_set():
                    try:
                        async with asyncio.timeout(1.0 / fps if native else 1.0):
                            control = await s._in_queue.get()
                    except TimeoutError:
                        if s._stop_event.is_set():
                            break
                        if native and s._playout is None and _C.idle_allowed(buf.size, spt, ticks_emitted, self.held()):
                            await self._put_idle_frame(rt, spt)
                        continue
                if s._interrupt_event.is_set():
                    # Barge-in: the utterance is dropped, no tail, no marker. A
                    # control taken now was pushed after the barge-in, which
                    # emptied the input queue: it opens the next utterance.
                    s._interrupt_event.clear()
                    rt = s._fresh_runtime(fx)
                    s._runtime = rt
                    buf.clear()
                    ticks_emitted = 0
                    current_message_id = None
                    in_utterance = False
                    s._stream_pushed = 0
                    if control is None:
                        continue
                if not isinstance(control, VideoControl):
                    continue
                audio = control.audio
                if audio is not None and not in_utterance:
                    if s._runtime is not rt or buf.size or ticks_emitted > 0:
                        rt = s._fresh_runtime(fx)
                        s._runtime = rt
                        buf.clear()
                        ticks_emitted = 0
                    else:
                        # Resized streams too: the runtime's compose position
                        # must start again at the new buffer's first tick.
                        rt.reset_stream()
                    s._stream_pushed = 0
                    s._o2_r0 = None
                    current_message_id = control.message_id
                    in_utterance = True
                if audio is not None:
                    self._gather(buf, audio)
                is_terminal = bool(control.end_of_speech) or (audio is not None and bool(audio.last_chunk))
                if buf.size == 0 and not is_terminal:
                    continue
                ticks_emitted += await s._emit_ready_ticks(
                    rt=rt,
                    pcm_buf=buf.view(),
                    spt=spt,
                    out_size=out_size,
                    ticks_emitted=ticks_emitted,
                    message_id=current_message_id,
                    eos_padding=False,
                )
                if not is_terminal:
                    continue
                v2 = s._is_v2_stream()
                _total, remaining, _pad, target_len = _C.plan_tail(buf.size, spt, ticks_emitted, native, v2)
                closed = False
                if remaining > 0:
                    buf.pad_to(target_len)
                    tail_total = ticks_emitted + remaining
                    if v2:
                        ticks_emitted += await s._drain_v2_tail(
                            rt=rt,
                            pcm_buf=buf.view(),
                            spt=spt,
                            ticks_emitted=ticks_emitted,
                            tail_total=tail_total,
                            message_id=current_message_id,
                            out_size=out_size,
                        )
                    else:
                        emitted_now = await s._emit_ready_ticks(
                            rt=rt,
                            pcm_buf=buf.view(),
                            spt=spt,
                            out_size=out_size,
                            ticks_emitted=ticks_emitted,
                            message_id=current_message_id,
                            eos_padding=True,
                            tail_total=tail_total,
                        )
                        ticks_emitted += emitted_now
                        # The tail's last frame carries the end of speech only
                        # when the tail reached it; a short tail (fewer pictures
                        # ready, or the runtime's buffer ran out) still needs
                        # the marker.
                        closed = (emitted_now > 0) if native else (ticks_emitted == tail_total)
                # An utterance abandoned by a barge-in is closed by nothing
                # (a marker of it is dropped on its way out, too).
                if not closed and not s._interrupt_event.is_set():
                    eos = VideoFrame(
                        bgr_image=None,
                        audio_chunk=None,
                        frame_index=ticks_emitted,
                        source_message_id=current_message_id,
                        end_of_speech=True,
                    )
                    await s._emit_out(eos)
                if native or v2:
                    rt.reset_stream()  # the pad's pictures must not open the next utterance
                buf.clear()
                ticks_emitted = 0
                current_message_id = None
                in_utterance = False
                s._stream_pushed = 0
        except asyncio.CancelledError as c:
            cancelled = c
        except Exception as e:
            try:
                await s._emit_out(e)
            except asyncio.CancelledError as c:
                cancelled = c
            except Exception:
                pass
        try:
            await s._emit_out(_STREAM_END)
        except Exception:
            pass
        if cancelled is not None:
            raise cancelled

    async def _put_idle_frame(self, rt, spt):
        try:
            idle_bgr = rt.get_source_frame(-1)
        except Exception:
            return
        if idle_bgr is None:
            return
        chunk = AudioChunk(data=_C.zeros_i16(spt), sample_rate=_SAMPLE_RATE_HZ, last_chunk=False)
        await self.put_current(self._s._out_queue, VideoFrame(bgr_image=idle_bgr, audio_chunk=chunk))

    @staticmethod
    def _gather(buf, audio):
        """Appends the chunk's audio at 16 kHz to the utterance buffer `buf`."""
        pcm_i16 = _as_i16(audio.data)
        rate = audio.sample_rate
        if rate != _SAMPLE_RATE_HZ:
            # Audio at another rate is re-quantized to int16 once on its way in.
            tmp = _i16_to_f32(pcm_i16)
            tmp = _resample_linear(tmp, rate, _SAMPLE_RATE_HZ)
            pcm_i16 = _C.f32_to_i16(np.ascontiguousarray(tmp, dtype=np.float32).reshape(-1), float(INT16_MAX))
        buf.append_i16(pcm_i16, float(INT16_MAX))

    # -- tick emission and the utterance tail --------------------------------------

    def _stream_events_set(self):
        return self._s._stop_event.is_set() or self._s._interrupt_event.is_set()

    async def emit_ready_ticks(
        self, *, rt, pcm_buf, spt, out_size, ticks_emitted, message_id, eos_padding, tail_total=None, mark_last=True
    ):
        s = self._s
        # Native-size and version-2 streams pull the engine's own pictures,
        # fitted into the output size when there is one: a version-2 engine
        # renders from the audio it has been pushed, its tail included. Other
        # resized streams have each tick composed at the output size.
        pulls = out_size is None or s._is_v2_stream()
        if pulls and self.feeds_in_slices():
            # A chunked engine gets its backlog slice by slice, so its pictures
            # go out as they come rather than after the whole backlog.
            early = 0
            while _C.needs_slice(pcm_buf.size, s._stream_pushed):
                if self._stream_events_set():
                    break
                end = s._stream_pushed + _C.O2_FEED_SLICE_SAMPLES
                early += await s._emit_ready_ticks(
                    rt=rt,
                    pcm_buf=pcm_buf[:end],
                    spt=spt,
                    out_size=out_size,
                    ticks_emitted=ticks_emitted + early,
                    message_id=message_id,
                    eos_padding=False,
                    mark_last=False,
                )
            if early > 0:
                return early + await s._emit_ready_ticks(
                    rt=rt,
                    pcm_buf=pcm_buf,
                    spt=spt,
                    out_size=out_size,
                    ticks_emitted=ticks_emitted + early,
                    message_id=message_id,
                    eos_padding=eos_padding,
                    tail_total=tail_total,
                    mark_last=mark_last,
                )
        if pulls and pcm_buf.size > s._stream_pushed:
            samples = _C.tail_of(pcm_buf, s._stream_pushed)
            # The chunked engine's render times, for the start of its
            # utterances (the playout clock's, or the start gate's).
            timed = self.feeds_in_slices()
            had = int(rt.ticks_available()) if timed else 0
            t_feed = self._now()
            await s._engine(rt.push_audio, samples)
            made = int(rt.ticks_available()) - had if timed else 0
            if made > 0:
                dur = self._now() - t_feed
                s._o2_r0, s._o2_steady_s = _C.record_push(
                    getattr(s, "_o2_r0", None), getattr(s, "_o2_steady_s", None), dur
                )
                s._render_pace.record(dur, made)
            s._stream_pushed = pcm_buf.size
        available = int(rt.ticks_available()) if pulls else 0
        n = _C.n_to_emit(pulls, eos_padding, tail_total, pcm_buf.size, spt, ticks_emitted, available)
        if n <= 0:
            return 0
        size = None if out_size is None else (int(out_size[0]), int(out_size[1]))
        full_scale = float(INT16_MAX)
        emitted = 0
        for k in range(n):
            if self._stream_events_set():
                return emitted
            tick_idx = ticks_emitted + k
            pcm = _C.tick_audio(pcm_buf, tick_idx, spt, full_scale)
            if pulls:
                # At the model's own size: it is fitted on its way out.
                bgr = await s._engine(_pulled_picture, rt)
            else:
                try:
                    # Composing may render: on the engine worker, never on the loop.
                    bgr = _picture_of(await s._engine(rt.tick_compose_to_size, pcm_buf, -1, size[0], size[1]))
                except ValueError as e:
                    # The runtime has no further tick for this buffer.
                    if "cursor past end" in str(e) or "status=6" in str(e):
                        return emitted
                    raise
            last = _C.last_tick_flag(pulls, mark_last, eos_padding, k, n, tick_idx, tail_total)
            await s._emit_out(
                VideoFrame(
                    bgr_image=bgr,
                    audio_chunk=AudioChunk(data=pcm, sample_rate=_SAMPLE_RATE_HZ, last_chunk=last),
                    frame_index=tick_idx,
                    source_message_id=message_id,
                    end_of_speech=last,
                )
            )
            emitted += 1
        return emitted

    async def drain_v2_tail(self, *, rt, pcm_buf, spt, ticks_emitted, tail_total, message_id, out_size=None):
        s = self._s
        ticks = dict(
            rt=rt,
            pcm_buf=pcm_buf,
            spt=spt,
            out_size=out_size,
            message_id=message_id,
            eos_padding=True,
            tail_total=tail_total,
            mark_last=False,
        )
        emitted = await s._emit_ready_ticks(ticks_emitted=ticks_emitted, **ticks)
        try:
            await s._engine(rt.end_utterance)
        except Exception:
            pass  # an engine that cannot be told still gets polled below
        stall = self._now() + _V2_DRAIN_STALL_S
        while ticks_emitted + emitted < tail_total:
            if self._stream_events_set():
                break
            n = await s._emit_ready_ticks(ticks_emitted=ticks_emitted + emitted, **ticks)
            if n > 0:
                emitted += n
                stall = self._now() + _V2_DRAIN_STALL_S
                continue
            if self._now() > stall:
                break
            await asyncio.sleep(1.0 / s._engine_fps)
        return emitted

    # -- audio-arrival window ---------------------------------------------------------

    def _arrival_window(self):
        s = self._s
        got = getattr(s, "_arr_s", 0.0)
        return _C.ArrivalWindow(
            getattr(s, "_arr_t0", None),
            float(got) if got else 0.0,
            bool(getattr(s, "_arr_done", False)),
            getattr(s, "_arr_t_end", None),
        )

    def note_arrival(self, seconds):
        w = self._arrival_window()
        w.note(seconds, self._now())
        s = self._s
        s._arr_t0, s._arr_s, s._arr_done = w.t0, w.s, w.done

    def arrival_ended(self):
        w = self._arrival_window()
        w.ended(self._now())
        s = self._s
        s._arr_done, s._arr_t_end = w.done, w.t_end

    def arrival_dropped(self):
        w = self._arrival_window()
        w.dropped()
        s = self._s
        s._arr_t0, s._arr_s, s._arr_done = w.t0, w.s, w.done

    # -- playout clock ------------------------------------------------------------------

    @staticmethod
    async def clock_wait(q, timeout):
        """The next item of `q`, or None when `timeout` seconds pass first.

        The item is taken in the clock's own step, so a barge-in either empties
        the queue before the take or comes after the item has been seen.
        """
        try:
            async with asyncio.timeout(timeout):
                return await q.get()
        except TimeoutError:
            return None

    async def emit_clock(self):
        s = self._s
        now = self._now
        q = s._playout
        assert q is not None, "the playout queue is made before the clock starts"
        fx = s._fixture
        spt = int(fx.audio_samples_per_tick) if fx is not None else 800
        clk = _C.PlayoutClock(s._engine_fps, spt, now())
        self._clock = clk
        try:
            await self._run_clock(q, clk, spt)
        finally:
            self._clock = None

    async def _run_clock(self, q, clk, spt):
        s = self._s
        now = self._now
        silence = _C.zeros_i16(spt)
        items = deque()
        last_bgr = None
        out = s._out_queue

        def silent(bgr):
            return VideoFrame(
                bgr_image=bgr, audio_chunk=AudioChunk(data=silence, sample_rate=_SAMPLE_RATE_HZ, last_chunk=False)
            )

        def apply_reset():  # barge-in: only terminal items survive
            nonlocal items
            s._playout_reset = False
            held = list(items)
            items = deque(held[i] for i in clk.reset())
            s._room.set()

        def take(it):
            if s._playout_reset:
                # The barge-in emptied the playout queue, so this item came
                # after it: the reset is for what was buffered before, never
                # for the first frames of the next reply.
                apply_reset()
            items.append(it)
            clk.push(_item_kind(it))

        while True:
            while True:
                try:
                    take(q.get_nowait())
                except asyncio.QueueEmpty:
                    break
            if s._playout_reset:
                apply_reset()
            if s._stop_event.is_set() and clk.has_terminal:
                held = list(items)
                items.clear()
                for i in clk.drain_terminals():
                    await out.put(held[i])
                    if held[i] is _STREAM_END:
                        return
            wait = clk.wait_s(now())
            if wait is not None:
                it = await s._clock_wait(q, wait)
                if it is not None:
                    take(it)
                continue
            clk.tick(now())
            if clk.wants_start and clk.decide_start(
                now(),
                self._arrival_window(),
                lambda: self.chunk1_audio_s(clk),
                getattr(s, "_o2_r0", None),
                getattr(s, "_o2_steady_s", None),
            ):
                s._drop_queued_resting()
            while clk.forwards:
                if s._playout_reset:
                    # A barge-in while a put waited: nothing buffered before it goes out.
                    apply_reset()
                    break
                it = items.popleft()
                kind = clk.take_front()
                s._room.set()
                await self.put_current(out, it)
                if it is _STREAM_END:
                    return
                if kind in _PICTURES:
                    last_bgr = it.bgr_image
            fill = clk.fill()
            if fill == _C.Fill.NOTHING:
                continue
            if fill == _C.Fill.UNDERRUN:
                await self.put_current(out, silent(last_bgr))
                continue
            idle = None
            try:
                rt = s._runtime
                if rt is not None:
                    idle = rt.get_source_frame(-1)
            except Exception:
                idle = None
            if idle is None:
                idle = last_bgr
            if idle is None:
                continue
            fr = silent(idle)
            fr._ov_resting = True
            await self.put_current(out, fr)

    def drop_queued_resting(self):
        _filter_queue(self._s._out_queue, lambda it: not getattr(it, "_ov_resting", False))
