"""The first frame: the stream's picture size before any audio."""
import logging
import time
from types import SimpleNamespace

import numpy as np
import pytest

from fixtures.streaming_runtime import arun

from orvane._avatar import AsyncAvatar


class RestingAfter:
    """An engine runtime whose resting picture is ready only from the n-th request."""

    def __init__(self, n, picture=None, error=None, empty=False):
        self.n, self.calls, self.error, self.empty = n, 0, error, empty
        self.picture = picture if picture is not None else np.full((6, 8, 3), 7, np.uint8)

    def get_source_frame(self, cluster):
        assert cluster == 0
        self.calls += 1
        if self.calls >= self.n:
            return self.picture
        if self.error:
            raise self.error
        return np.zeros((0, 0, 3), np.uint8) if self.empty else None


def loaded(runtime, width=416, height=720, output_size=None):
    a = AsyncAvatar(output_size=output_size)
    a._fixture = SimpleNamespace(frame_width=width, frame_height=height)
    a._runtime = runtime
    return a


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "orvane"]


def test_with_an_output_size_a_black_picture_at_once():
    rt = RestingAfter(1)
    f = loaded(rt, output_size=(1280, 720)).get_first_frame()
    assert f.shape == (720, 1280, 3) and f.dtype == np.uint8 and not f.any() and rt.calls == 0


@pytest.mark.parametrize("output_size", [None, (1280, 720)])
def test_no_model(caplog, output_size):
    a = AsyncAvatar(output_size=output_size)
    with caplog.at_level(logging.WARNING, logger="orvane"):
        assert a.get_first_frame() is None
    assert messages(caplog) == ["orvane: no first frame — no model is loaded (await AsyncOrvane.create(model_path=...))"]


def test_the_resting_picture_when_it_comes(caplog):
    rt = RestingAfter(3, error=ValueError("warming up"))
    t = time.monotonic()
    with caplog.at_level(logging.WARNING, logger="orvane"):
        f = loaded(rt).get_first_frame()
    assert f is rt.picture and rt.calls == 3 and time.monotonic() - t < 0.9  # well before the 1 s deadline
    assert messages(caplog) == []


def test_the_real_runtime_gives_its_resting_picture(model):
    a = arun(AsyncAvatar.create(model_path=model, output_size=None))
    np.testing.assert_array_equal(a.get_first_frame(), a._fixture.source)


@pytest.mark.parametrize("empty", [False, True])
def test_no_resting_picture_in_time_reports_the_models_size(caplog, empty):
    rt = RestingAfter(10**9, empty=empty)
    t = time.monotonic()
    with caplog.at_level(logging.WARNING, logger="orvane"):
        f = loaded(rt).get_first_frame()
    assert 1.0 <= time.monotonic() - t < 3.0 and 2 < rt.calls <= 101  # asked every 0.01 s until the deadline
    assert f.shape == (720, 416, 3) and not f.any()
    assert messages(caplog) == [
        "orvane: the engine produced no resting frame in 1.0s; reporting this model's own 416x720 geometry "
        "with a blank frame so the session can still start"
    ]


def test_failing_requests_are_reported_once_after_the_wait(caplog):
    rt = RestingAfter(10**9, error=RuntimeError("not yet"))
    a = loaded(rt, width=0, height=720)
    with caplog.at_level(logging.WARNING, logger="orvane"):
        assert a.get_first_frame() is None
    assert messages(caplog) == [
        "orvane: the engine had no resting frame after 1.0s (RuntimeError: not yet)",
        "orvane: no first frame — this model reports a 0x720 frame size",
    ]


def test_a_model_whose_size_cannot_be_read(caplog):
    class NoSize:
        @property
        def frame_width(self):
            raise AttributeError("frame_width")

    a = AsyncAvatar(output_size=None)
    a._fixture, a._runtime = NoSize(), RestingAfter(10**9)
    a._wait_source_frame = lambda timeout_s: None
    with caplog.at_level(logging.WARNING, logger="orvane"):
        assert a.get_first_frame() is None
    assert messages(caplog) == ["orvane: no first frame — this model cannot say how big a frame is (AttributeError: frame_width)"]


@pytest.mark.parametrize("timeout", [0.0, -1.0])
def test_a_wait_without_time_asks_once(timeout):
    rt = RestingAfter(10**9)
    assert loaded(rt)._wait_source_frame(timeout) is None and rt.calls == 1
