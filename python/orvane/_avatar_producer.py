"""Frame production of the asyncio streaming runtime.

`_ProducerMixin` is the half of `AsyncAvatar` that makes frames: the producer
task that turns queued speech into ticks on the engine runtime, the single
engine worker thread that runs the runtime's blocking calls, the utterance
tail, the audio-arrival window, and the playout clock that paces the chunked
frames of second-generation ondrel avatars at their own size.

Every count, slice and timing decision is made by the native core
`orvane._avatar_core`; this module only awaits, queues and calls. Module
constants, the end sentinel, the PCM helpers and the clock `_now` belong to
`orvane._avatar` and are read from there at each use.
"""
import asyncio
import logging
from collections import deque
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from . import _avatar_core as _C
from . import _core
from ._models import INT16_MAX, AudioChunk, VideoControl, VideoFrame

_log = logging.getLogger("orvane")

_K = _C.ItemKind
_PICTURES = (_K.PICTURE, _K.PICTURE_EOS)


def _av():
    # The class that uses this mixin lives there; it is loaded by the time any
    # method here runs.
    from . import _avatar

    return _avatar


def _as_i16(data):
    if isinstance(data, (bytes, bytearray, memoryview)):
        return np.frombuffer(data, dtype="<i2").astype(np.int16, copy=False)
    return np.ascontiguousarray(data, dtype=np.int16).reshape(-1)


def _picture_of(result):
    # The runtime hands back (cluster, picture); the cluster is not used here.
    if not isinstance(result, (tuple, list)) or len(result) != 2:
        raise ValueError(f"the engine returned {type(result).__name__}, not a (cluster, picture) pair")
    return result[1]


def _pulled_picture(rt, size):
    """The runtime's next picture, fitted into `size` (width, height) when one is given.

    Runs on the engine worker: pulling may render, and fitting is array work
    done with the GIL released, so neither holds up the event loop.
    """
    bgr = _picture_of(rt.pull_frame(-1))
    return bgr if size is None else _C.fit_picture(bgr, size[0], size[1])


def _item_kind(item, end):
    if item is end:
        return _K.END
    if isinstance(item, BaseException):
        return _K.ERROR
    if isinstance(item, VideoFrame):
        if item.bgr_image is not None:
            return _K.PICTURE_EOS if item.end_of_speech else _K.PICTURE
        return _K.MARKER if item.end_of_speech else _K.BLANK
    return _K.OTHER


def _is_terminal(item):
    """The end of stream or an error: what ends a consumer's iteration."""
    return _C.is_terminal(_item_kind(item, _av()._STREAM_END))


class _ProducerMixin:
    """Producer, engine worker, tail, arrival window and playout clock of `AsyncAvatar`."""

    # -- engine worker and stream kinds -------------------------------------------

    async def _engine(self, fn, *args):
        """Runs `fn(*args)` on the single engine worker and returns its result."""
        ex = self._engine_executor
        if ex is None:
            ex = ThreadPoolExecutor(max_workers=1, thread_name_prefix="orvane-engine")
            self._engine_executor = ex
        return await asyncio.get_running_loop().run_in_executor(ex, fn, *args)

    def _is_v2_stream(self):
        from ._engine_version import is_v2_engine

        return bool(is_v2_engine(getattr(self, "_engine_id", None)))

    def _is_o2_stream(self):
        from .unified_header import ENGINE_ONDREL2

        return getattr(self, "_engine_id", None) == ENGINE_ONDREL2 and self._output_size is None

    def _feeds_in_slices(self):
        # The chunked engine, at any size: a backlog pushed whole would keep
        # every picture back until all of it had been rendered.
        from .unified_header import ENGINE_ONDREL2

        return getattr(self, "_engine_id", None) == ENGINE_ONDREL2

    def _fresh_runtime(self, fx):
        """The runtime for a new utterance: the same one reset (version 2), else a new one."""
        if self._is_v2_stream():
            rt = self._runtime
            try:
                rt.reset_stream()
            except Exception as e:
                _log.warning("orvane: could not reset the engine between utterances (%s: %s)", type(e).__name__, e)
            return rt
        return _core.Runtime(fx)

    async def _emit_out(self, item):
        if self._playout is not None:
            await self._playout.put(item)
        else:
            # Bounded: a slow consumer holds the producer back here.
            await self._out_queue.put(item)

    async def _ensure_running(self):
        if self._fixture is None or self._runtime is None:
            from ._exceptions import RuntimeNotReadyError

            raise RuntimeNotReadyError(_av()._NO_MODEL)
        if self._running:
            return
        self._stop_event = asyncio.Event()
        self._interrupt_event = asyncio.Event()
        self._running = True
        if self._is_o2_stream():
            self._playout = asyncio.Queue()
            self._playout_reset = False
            self._emitter_task = asyncio.create_task(self._emit_clock(), name="orvane-o2-playout-clock")
        self._producer_task = asyncio.create_task(self._produce_frames(), name="orvane-pellar-async-producer")

    # -- producer -------------------------------------------------------------------

    async def _produce_frames(self):
        av = _av()
        fx = self._fixture
        spt = int(fx.audio_samples_per_tick)
        fps = self._engine_fps
        out_size = self._output_size
        native = out_size is None
        rt = self._runtime
        buf = _C.PcmBuffer()  # the utterance's audio at 16 kHz, grown in place
        ticks_emitted = 0
        current_message_id = None
        # Whether an utterance is open; its message id, which may be None,
        # only labels its frames.
        in_utterance = False
        cancelled = None
        try:
            while not self._stop_event.is_set():
                control = None
                if not self._interrupt_event.is_set():
                    try:
                        async with asyncio.timeout(1.0 / fps if native else 1.0):
                            control = await self._in_queue.get()
                    except TimeoutError:
                        if self._stop_event.is_set():
                            break
                        if native and self._playout is None and _C.idle_allowed(buf.size, spt, ticks_emitted):
                            await self._put_idle_frame(rt, spt, av)
                        continue
                if self._interrupt_event.is_set():
                    # Barge-in: the utterance is dropped, no tail, no marker. A
                    # control taken now was pushed after the barge-in, which
                    # emptied the input queue: it opens the next utterance.
                    self._interrupt_event.clear()
                    rt = self._fresh_runtime(fx)
                    self._runtime = rt
                    buf.clear()
                    ticks_emitted = 0
                    current_message_id = None
                    in_utterance = False
                    self._stream_pushed = 0
                    if control is None:
                        continue
                if not isinstance(control, VideoControl):
                    continue
                audio = control.audio
                if audio is not None and not in_utterance:
                    if self._runtime is not rt or buf.size or ticks_emitted > 0:
                        rt = self._fresh_runtime(fx)
                        self._runtime = rt
                        buf.clear()
                        ticks_emitted = 0
                    else:
                        # Resized streams too: the runtime's compose position
                        # must start again at the new buffer's first tick.
                        rt.reset_stream()
                    self._stream_pushed = 0
                    self._o2_r0 = None
                    current_message_id = control.message_id
                    in_utterance = True
                if audio is not None:
                    self._gather(buf, audio, av)
                is_terminal = bool(control.end_of_speech) or (audio is not None and bool(audio.last_chunk))
                if buf.size == 0 and not is_terminal:
                    continue
                ticks_emitted += await self._emit_ready_ticks(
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
                v2 = self._is_v2_stream()
                _total, remaining, _pad, target_len = _C.plan_tail(buf.size, spt, ticks_emitted, native, v2)
                closed = False
                if remaining > 0:
                    buf.pad_to(target_len)
                    tail_total = ticks_emitted + remaining
                    if v2:
                        ticks_emitted += await self._drain_v2_tail(
                            rt=rt,
                            pcm_buf=buf.view(),
                            spt=spt,
                            ticks_emitted=ticks_emitted,
                            tail_total=tail_total,
                            message_id=current_message_id,
                            out_size=out_size,
                        )
                    else:
                        emitted_now = await self._emit_ready_ticks(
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
                # An utterance abandoned by a barge-in is closed by nothing.
                if not closed and not self._interrupt_event.is_set():
                    eos = VideoFrame(
                        bgr_image=None,
                        audio_chunk=None,
                        frame_index=ticks_emitted,
                        source_message_id=current_message_id,
                        end_of_speech=True,
                    )
                    await self._emit_out(eos)
                    if self._interrupt_event.is_set():
                        # The barge-in came while the marker waited for room
                        # in the output queue, which it had just emptied.
                        self._filter_queue(self._out_queue, lambda it: it is not eos)
                if native or v2:
                    rt.reset_stream()  # the pad's pictures must not open the next utterance
                buf.clear()
                ticks_emitted = 0
                current_message_id = None
                in_utterance = False
                self._stream_pushed = 0
        except asyncio.CancelledError as c:
            cancelled = c
        except Exception as e:
            try:
                await self._emit_out(e)
            except asyncio.CancelledError as c:
                cancelled = c
            except Exception:
                pass
        try:
            await self._emit_out(av._STREAM_END)
        except Exception:
            pass
        if cancelled is not None:
            raise cancelled

    async def _put_idle_frame(self, rt, spt, av):
        try:
            idle_bgr = rt.get_source_frame(-1)
        except Exception:
            return
        if idle_bgr is None:
            return
        chunk = AudioChunk(data=_C.zeros_i16(spt), sample_rate=av._SAMPLE_RATE_HZ, last_chunk=False)
        await self._out_queue.put(VideoFrame(bgr_image=idle_bgr, audio_chunk=chunk))

    @staticmethod
    def _gather(buf, audio, av):
        """Appends the chunk's audio at 16 kHz to the utterance buffer `buf`."""
        pcm_i16 = _as_i16(audio.data)
        rate = audio.sample_rate
        if rate != av._SAMPLE_RATE_HZ:
            # Audio at another rate is re-quantized to int16 once on its way in.
            tmp = av._i16_to_f32(pcm_i16)
            tmp = av._resample_linear(tmp, rate, av._SAMPLE_RATE_HZ)
            pcm_i16 = _C.f32_to_i16(np.ascontiguousarray(tmp, dtype=np.float32).reshape(-1), float(INT16_MAX))
        buf.append_i16(pcm_i16, float(INT16_MAX))

    # -- tick emission and the utterance tail --------------------------------------

    def _stream_events_set(self):
        return self._stop_event.is_set() or self._interrupt_event.is_set()

    async def _emit_ready_ticks(
        self, *, rt, pcm_buf, spt, out_size, ticks_emitted, message_id, eos_padding, tail_total=None, mark_last=True
    ):
        av = _av()
        # Native-size and version-2 streams pull the engine's own pictures,
        # fitted into the output size when there is one: a version-2 engine
        # renders from the audio it has been pushed, its tail included. Other
        # resized streams have each tick composed at the output size.
        pulls = out_size is None or self._is_v2_stream()
        if pulls and self._feeds_in_slices():
            # A chunked engine gets its backlog slice by slice, so its pictures
            # go out as they come rather than after the whole backlog.
            early = 0
            while _C.needs_slice(pcm_buf.size, self._stream_pushed):
                if self._stream_events_set():
                    break
                end = self._stream_pushed + _C.O2_FEED_SLICE_SAMPLES
                early += await self._emit_ready_ticks(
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
                return early + await self._emit_ready_ticks(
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
        if pulls and pcm_buf.size > self._stream_pushed:
            samples = _C.tail_of(pcm_buf, self._stream_pushed)
            o2 = self._is_o2_stream()
            had = int(rt.ticks_available()) if o2 else 0
            t_feed = av._now()
            await self._engine(rt.push_audio, samples)
            if o2 and int(rt.ticks_available()) > had:
                self._o2_r0, self._o2_steady_s = _C.record_push(
                    getattr(self, "_o2_r0", None), getattr(self, "_o2_steady_s", None), av._now() - t_feed
                )
            self._stream_pushed = pcm_buf.size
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
                bgr = await self._engine(_pulled_picture, rt, size)
            else:
                try:
                    # Composing may render: on the engine worker, never on the loop.
                    bgr = _picture_of(await self._engine(rt.tick_compose_to_size, pcm_buf, -1, size[0], size[1]))
                except ValueError as e:
                    # The runtime has no further tick for this buffer.
                    if "cursor past end" in str(e) or "status=6" in str(e):
                        return emitted
                    raise
            last = _C.last_tick_flag(pulls, mark_last, eos_padding, k, n, tick_idx, tail_total)
            await self._emit_out(
                VideoFrame(
                    bgr_image=bgr,
                    audio_chunk=AudioChunk(data=pcm, sample_rate=av._SAMPLE_RATE_HZ, last_chunk=last),
                    frame_index=tick_idx,
                    source_message_id=message_id,
                    end_of_speech=last,
                )
            )
            emitted += 1
        return emitted

    async def _drain_v2_tail(self, *, rt, pcm_buf, spt, ticks_emitted, tail_total, message_id, out_size=None):
        av = _av()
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
        emitted = await self._emit_ready_ticks(ticks_emitted=ticks_emitted, **ticks)
        try:
            await self._engine(rt.end_utterance)
        except Exception:
            pass  # an engine that cannot be told still gets polled below
        stall = av._now() + av._V2_DRAIN_STALL_S
        while ticks_emitted + emitted < tail_total:
            if self._stream_events_set():
                break
            n = await self._emit_ready_ticks(ticks_emitted=ticks_emitted + emitted, **ticks)
            if n > 0:
                emitted += n
                stall = av._now() + av._V2_DRAIN_STALL_S
                continue
            if av._now() > stall:
                break
            await asyncio.sleep(1.0 / self._engine_fps)
        return emitted

    # -- audio-arrival window ---------------------------------------------------------

    def _arrival_window(self):
        s = getattr(self, "_arr_s", 0.0)
        return _C.ArrivalWindow(
            getattr(self, "_arr_t0", None),
            float(s) if s else 0.0,
            bool(getattr(self, "_arr_done", False)),
            getattr(self, "_arr_t_end", None),
        )

    def _note_arrival(self, seconds):
        w = self._arrival_window()
        w.note(seconds, _av()._now())
        self._arr_t0, self._arr_s, self._arr_done = w.t0, w.s, w.done

    def _arrival_ended(self):
        w = self._arrival_window()
        w.ended(_av()._now())
        self._arr_done, self._arr_t_end = w.done, w.t_end

    def _arrival_dropped(self):
        w = self._arrival_window()
        w.dropped()
        self._arr_t0, self._arr_s, self._arr_done = w.t0, w.s, w.done

    # -- playout clock ------------------------------------------------------------------

    async def _clock_wait(self, q, timeout):
        """The next item of `q`, or None when `timeout` seconds pass first.

        The item is taken in the clock's own step, so a barge-in either empties
        the queue before the take or comes after the item has been seen.
        """
        try:
            async with asyncio.timeout(timeout):
                return await q.get()
        except TimeoutError:
            return None

    async def _emit_clock(self):
        av = _av()
        end = av._STREAM_END
        q = self._playout
        assert q is not None, "the playout queue is made before the clock starts"
        fx = self._fixture
        spt = int(fx.audio_samples_per_tick) if fx is not None else 800
        clk = _C.PlayoutClock(self._engine_fps, spt, av._now())
        silence = _C.zeros_i16(spt)
        items = deque()
        last_bgr = None
        out = self._out_queue

        def silent(bgr):
            return VideoFrame(
                bgr_image=bgr, audio_chunk=AudioChunk(data=silence, sample_rate=av._SAMPLE_RATE_HZ, last_chunk=False)
            )

        def apply_reset():  # barge-in: only terminal items survive
            nonlocal items
            self._playout_reset = False
            held = list(items)
            items = deque(held[i] for i in clk.reset())

        def take(it):
            if self._playout_reset:
                # The barge-in emptied the playout queue, so this item came
                # after it: the reset is for what was buffered before, never
                # for the first frames of the next reply.
                apply_reset()
            items.append(it)
            clk.push(_item_kind(it, end))

        def chunk1_audio_s():
            f = getattr(self._runtime, "samples_for_chunk", None)
            if f is not None:
                try:
                    return _C.StartTiming.chunk1_from_samples(float(f(1)))
                except Exception:
                    pass
            return clk.timing.model_chunk1_s()

        while True:
            while True:
                try:
                    take(q.get_nowait())
                except asyncio.QueueEmpty:
                    break
            if self._playout_reset:
                apply_reset()
            if self._stop_event.is_set() and clk.has_terminal:
                held = list(items)
                items.clear()
                for i in clk.drain_terminals():
                    await out.put(held[i])
                    if held[i] is end:
                        return
            wait = clk.wait_s(av._now())
            if wait is not None:
                it = await self._clock_wait(q, wait)
                if it is not None:
                    take(it)
                continue
            clk.tick(av._now())
            if clk.wants_start and clk.decide_start(
                av._now(),
                self._arrival_window(),
                chunk1_audio_s,
                getattr(self, "_o2_r0", None),
                getattr(self, "_o2_steady_s", None),
            ):
                self._drop_queued_resting()
            while clk.forwards:
                if self._playout_reset:
                    # A barge-in while a put waited: nothing buffered before it goes out.
                    apply_reset()
                    break
                it = items.popleft()
                kind = clk.take_front()
                await out.put(it)
                if it is end:
                    return
                if kind in _PICTURES:
                    last_bgr = it.bgr_image
            fill = clk.fill()
            if fill == _C.Fill.NOTHING:
                continue
            if fill == _C.Fill.UNDERRUN:
                await out.put(silent(last_bgr))
                continue
            idle = None
            try:
                rt = self._runtime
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
            await out.put(fr)

    def _drop_queued_resting(self):
        self._filter_queue(self._out_queue, lambda it: not getattr(it, "_ov_resting", False))

    @staticmethod
    def _filter_queue(q, keep):
        """Leaves on `q` only the items for which `keep` is true, in their order.

        Nothing awaits, so no other task sees the queue half emptied; the items
        put back never exceed the room that taking them freed.
        """
        kept = []
        while True:
            try:
                it = q.get_nowait()
            except asyncio.QueueEmpty:
                break
            if keep(it):
                kept.append(it)
        for it in kept:
            q.put_nowait(it)
