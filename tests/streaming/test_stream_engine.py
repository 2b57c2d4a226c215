"""The engine worker, the stream kinds, runtime renewal and stream start."""
import asyncio
import logging
import threading

import pytest

from fixtures import local_avatars as la

from orvane import _core
from orvane._avatar import AsyncAvatar
from orvane._exceptions import RuntimeNotReadyError


def arun(coro):
    return asyncio.run(coro)


async def loaded(tmp_path, engine=None, output_size=(10, 4)):
    path = la.pellar1_avatar(tmp_path / "m", samples_per_tick=640, engine=engine)
    return await AsyncAvatar.create(model_path=path, output_size=output_size)


def test_engine_calls_run_one_at_a_time_on_one_named_worker(tmp_path):
    async def main():
        av = AsyncAvatar()
        assert av._engine_executor is None  # no thread before the first call
        log, gate = [], threading.Event()

        def call(name, wait=False):
            log.append((name, threading.current_thread().name, "in"))
            if wait:
                gate.wait(2)
            log.append((name, threading.current_thread().name, "out"))
            return name

        first = asyncio.ensure_future(av._engine(call, "a", True))
        second = asyncio.ensure_future(av._engine(call, "b"))
        await asyncio.sleep(0.05)
        assert [e[0] for e in log] == ["a"]  # b waits for a
        gate.set()
        assert await first == "a" and await second == "b"
        assert [(n, s) for n, _, s in log] == [("a", "in"), ("a", "out"), ("b", "in"), ("b", "out")]
        assert {t for _, t, _ in log} == {log[0][1]} and log[0][1].startswith("orvane-engine")

        def boom():
            raise KeyError("x")

        with pytest.raises(KeyError):
            await av._engine(boom)
        assert await av._engine(call, "c") == "c"  # the worker stays usable
        worker = av._engine_executor
        av._close_runtime()
        assert av._engine_executor is None
        await av._engine(call, "d")
        assert av._engine_executor is not None and av._engine_executor is not worker
        av._close_runtime()

    arun(main())


@pytest.mark.parametrize(
    "engine, output_size, o2, v2",
    [
        (None, None, False, False),
        ("pellar1", (1280, 720), False, False),
        ("ondrel2", None, True, True),
        ("ondrel2", (1280, 720), False, True),
        ("pellar2-golden", None, False, True),
    ],
)
def test_stream_kinds(engine, output_size, o2, v2):
    av = AsyncAvatar(output_size=output_size)
    if engine is not None:
        av._engine_id = engine
    assert bool(av._is_o2_stream()) is o2
    assert av._is_v2_stream() is v2


def test_start_once_with_a_clock_only_for_o2(tmp_path):
    async def main(engine, output_size):
        av = await loaded(tmp_path / (engine + str(output_size)), engine=engine, output_size=output_size)
        await av._ensure_running()
        producer, clock, playout = av._producer_task, av._emitter_task, av._playout
        await av._ensure_running()  # a second start starts nothing
        assert av._producer_task is producer and av._emitter_task is clock
        names = (producer.get_name(), clock.get_name() if clock else None, playout is not None)
        await av.shutdown()
        return names

    assert arun(main("ondrel2", None)) == ("orvane-pellar-async-producer", "orvane-o2-playout-clock", True)
    assert arun(main("ondrel2", (10, 4))) == ("orvane-pellar-async-producer", None, False)


def test_each_stream_gets_new_events(tmp_path):
    async def main():
        av = await loaded(tmp_path)
        await av._ensure_running()
        first_stop = av._stop_event
        await av.stop()
        await av._ensure_running()
        assert av._stop_event is not first_stop and not av._stop_event.is_set()
        await av.shutdown()
        with pytest.raises(RuntimeNotReadyError, match=r"^AsyncAvatar: no fixture loaded\. Call create\(model_path=\.\.\.\)\.$"):
            await av._ensure_running()
        assert av._producer_task is None and not av._running

    arun(main())


def test_fresh_runtime_renews_or_resets(tmp_path, caplog):
    async def main():
        plain = await loaded(tmp_path / "p")
        rt = plain._fresh_runtime(plain._fixture)
        assert isinstance(rt, _core.Runtime) and rt is not plain._runtime
        assert plain._runtime is not rt  # the caller stores it

        v2 = await loaded(tmp_path / "v", engine="pellar2-light")
        assert v2._fresh_runtime(v2._fixture) is v2._runtime

        def refuse():
            raise OSError("busy")

        v2._runtime.reset_stream = refuse
        with caplog.at_level(logging.WARNING, logger="orvane"):
            assert v2._fresh_runtime(v2._fixture) is v2._runtime
        return [r.getMessage() for r in caplog.records]

    assert arun(main()) == ["orvane: could not reset the engine between utterances (OSError: busy)"]


def test_emit_out_goes_through_the_playout_queue_when_there_is_one():
    async def main():
        av = AsyncAvatar(output_buffer_size=1)
        await av._emit_out("a")
        av._playout = asyncio.Queue()
        await av._emit_out("b")  # never waits on the full output queue
        return av._out_queue.get_nowait(), av._playout.get_nowait()

    assert arun(main()) == ("a", "b")


@pytest.mark.parametrize("engine", [None, "pellar2-light"], ids=["composed", "version-2"])
def test_pictures_at_the_output_size_are_made_off_the_event_loop(tmp_path, engine, monkeypatch):
    # A real engine renders while it composes; the loop must stay free for
    # the consumer and the other tasks meanwhile. A pulled picture is fitted
    # into the output size on a thread of its own, not on the engine worker,
    # which may be rendering the next chunk meanwhile.
    from orvane import _avatar_core

    fits = []
    fit = _avatar_core.fit_picture

    def logged_fit(*a):
        fits.append(threading.current_thread().name)
        return fit(*a)

    monkeypatch.setattr(_avatar_core, "fit_picture", logged_fit)

    async def main():
        av = await loaded(tmp_path, engine=engine)
        rt = av._runtime
        threads = []
        for name in ("tick_compose_to_size", "pull_frame"):
            inner = getattr(rt, name)

            def logged(*a, _inner=inner):
                threads.append(threading.current_thread().name)
                return _inner(*a)

            setattr(rt, name, logged)
        it = av.run()
        await av.push_audio(la.speech_pcm(0.3), 16000)
        while not (await asyncio.wait_for(it.__anext__(), 5.0)).end_of_speech:
            pass
        await av.shutdown()
        return threads

    threads = arun(main())
    assert len(threads) >= 8 and all(t.startswith("orvane-engine") for t in threads), threads
    if engine is not None:  # pulled at the model's size, then fitted
        assert len(fits) >= 8 and all(t.startswith("orvane-fit") for t in fits), fits
