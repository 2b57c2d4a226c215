"""An Avatar owns its engine until it is released, and closes it exactly once."""

import gc
import sys

import pytest

from fixtures.open_doubles import RecordingEngine, op


class FailingClose(RecordingEngine):
    def close(self):
        super().close()
        raise OSError("engine would not close")


def test_a_new_avatar_holds_its_engine(op):
    eng = RecordingEngine()
    av = op.Avatar(eng, "pellar1")
    assert av._engine is eng
    assert av._engine_id == "pellar1"
    assert av._closed is False
    assert av._render_stats is None
    with pytest.raises(AttributeError):
        av.anything_else = 1  # a fixed set of fields


def test_release_twice_closes_once(op):
    eng = RecordingEngine()
    av = op.Avatar(eng, "pellar1")
    av._release()
    av._release()
    assert av._closed is True
    assert eng.calls == ["close"]


def test_a_failing_close_is_raised_once_and_never_retried(op):
    eng = FailingClose()
    av = op.Avatar(eng, "pellar1")
    with pytest.raises(OSError, match="would not close"):
        av._release()
    assert av._closed is True
    av._release()
    assert eng.calls == ["close"]


def test_with_block_releases_and_lets_the_body_error_through(op):
    eng = RecordingEngine()
    with pytest.raises(KeyError):
        with op.Avatar(eng, "pellar1") as av:
            assert av._closed is False
            raise KeyError("body")
    assert av._closed is True
    assert eng.calls == ["close"]
    assert av.__exit__(None, None, None) is False


def test_with_block_raises_an_error_of_close(op):
    eng = FailingClose()
    with pytest.raises(OSError, match="would not close"):
        with op.Avatar(eng, "pellar1"):
            pass


@pytest.mark.parametrize("engine_class", [RecordingEngine, FailingClose])
def test_collection_releases_and_swallows_close_errors(op, engine_class):
    unraisable = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = unraisable.append
    try:
        eng = engine_class()
        av = op.Avatar(eng, "pellar1")
        del av
        gc.collect()
        eng2 = engine_class()
        av2 = op.Avatar(eng2, "pellar1")
        eng2.owner = av2  # a cycle: only the collector frees it
        calls2 = eng2.calls
        del av2, eng2
        gc.collect()
    finally:
        sys.unraisablehook = old_hook
    assert eng.calls == ["close"]
    assert calls2 == ["close"]
    assert unraisable == []


def test_explicit_del_releases(op):
    eng = RecordingEngine()
    av = op.Avatar(eng, "pellar1")
    av.__del__()
    av.__del__()
    assert eng.calls == ["close"]
