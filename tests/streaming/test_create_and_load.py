"""Creating the streaming runtime and loading its model."""
import asyncio
import threading

import pytest

from fixtures.streaming_runtime import QueueFed, arun, with_engine
from fixtures import local_avatars as la

import orvane
import orvane._imx_engine as imx
from orvane import _core
from orvane._avatar import AsyncAvatar
from orvane._exceptions import ModelNotFoundError
from orvane.runtime_async import AsyncOrvane


def test_constructor_sets_the_stream_attributes_and_loads_nothing():
    a = AsyncAvatar()
    assert a._num_threads == 0 and a._output_size == (1280, 720)
    assert a._fixture is None and a._runtime is None and a._model_path is None
    assert a._producer_task is None and a._running is False
    assert not a._stop_event.is_set() and not a._interrupt_event.is_set()
    assert a._audio_queued is None and len(a._sync_pend) == 0 and a._stream_pushed == 0
    assert a._engine_executor is None and a._playout is None and a._emitter_task is None
    assert a._playout_reset is False
    for absent in ("_engine_id", "_transaction_id", "_o2_r0", "_o2_steady_s", "_arr_t0", "_arr_s", "_arr_t_end"):
        assert not hasattr(a, absent)
    assert AsyncAvatar(output_size=None)._output_size is None
    with pytest.raises(TypeError):
        AsyncAvatar(0)  # keywords only


@pytest.mark.parametrize("kwargs", [{}, {"model_path": None}])
def test_create_requires_a_model_path(monkeypatch, kwargs):
    monkeypatch.setattr(imx, "engine_id_for_path", lambda p: pytest.fail("engine id read"))
    with pytest.raises(ValueError, match=r"^AsyncAvatar.create: model_path is required$"):
        arun(AsyncAvatar.create(**kwargs))


def test_a_missing_model_is_reported_with_the_expanded_path(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    with pytest.raises(ModelNotFoundError) as e:
        arun(AsyncAvatar.create(model_path="~/nowhere"))
    assert str(e.value) == f"Pellar model not found: {tmp_path}/nowhere"


def test_create_loads_off_the_loop_and_reads_the_engine_id(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    with_engine(la.pellar1_avatar(tmp_path / "m"), "ondrel2")
    seen = {}

    class Derived(AsyncAvatar):
        def _load_fixture_blocking(self, path):
            seen["thread"] = threading.current_thread()
            seen["path"] = path
            return super()._load_fixture_blocking(path)

    async def go():
        seen["loop_thread"] = threading.current_thread()
        return await Derived.create(
            model_path="~/m", output_buffer_size=2, output_size=None,
            verbose=True, batch_workers=9, quality="high", identity="someone",
        )

    a = arun(go())
    assert type(a) is Derived
    assert seen["thread"] is not seen["loop_thread"] and seen["path"] == str(tmp_path / "m")
    assert a._engine_id == "ondrel2"
    assert isinstance(a._fixture, _core.Fixture) and isinstance(a._runtime, _core.Runtime)
    assert a._out_queue.maxsize == 2 and a._output_size is None and a._running is False


def test_a_loader_error_leaves_no_object(tmp_path):
    bad = tmp_path / "bad"
    bad.mkdir()
    (bad / "fixture.npz").write_bytes(b"not an archive")
    with pytest.raises(Exception) as e:
        arun(AsyncAvatar.create(model_path=str(bad)))
    assert not isinstance(e.value, ModelNotFoundError)


def test_queue_capacities(model):
    async def go():
        a = await AsyncAvatar.create(model_path=model)
        for i in range(6):
            a._out_queue.put_nowait(i)
        seventh = asyncio.ensure_future(a._out_queue.put(6))
        await asyncio.sleep(0.02)
        assert not seventh.done()  # the default output bound holds the producer back
        a._out_queue.get_nowait()
        await asyncio.wait_for(seventh, 1.0)
        for i in range(100):
            a._in_queue.put_nowait(i)  # input is unbounded by default
        b = AsyncAvatar(input_buffer_size=1, output_buffer_size=0)
        for i in range(100):
            b._out_queue.put_nowait(i)
        b._in_queue.put_nowait(0)
        assert b._in_queue.full()

    arun(go())


def test_set_model_on_a_bare_object_and_while_streaming(tmp_path, model):
    other = la.pellar1_avatar(tmp_path / "other", width=10, height=4, samples_per_tick=800)

    async def go():
        a = QueueFed(output_size=None)
        await a.set_model(model)
        assert a._engine_id == "pellar1" and a.frame_width == 8
        await a._ensure_running()
        agen = a.run()
        await a._out_queue.put(object())
        await agen.__anext__()
        assert a._running
        with pytest.raises(ModelNotFoundError):
            await a.set_model(tmp_path / "missing")
        assert a._running  # refused before anything stopped
        await a.set_model(other)
        assert not a._running and a.frame_width == 10 and a.fps == 20
        await agen.aclose()

    arun(go())


def test_compatibility_members_do_nothing(model):
    async def go():
        a = await AsyncAvatar.create(model_path=model)
        before = dict(vars(a))
        assert await a.start(anything=1, more="x") is None
        assert a.set_identity("someone") is None
        assert a.video_graph is None
        assert vars(a) == before

    arun(go())


def test_package_asyncio_class(model):
    async def go():
        o = await orvane.AsyncAvatar.create(model_path=model)
        assert isinstance(o, AsyncOrvane) and o._fixture is not None
        assert await o.start() is None

    arun(go())
    import orvane._avatar as mod

    assert mod.__all__ == ["AsyncAvatar"]
