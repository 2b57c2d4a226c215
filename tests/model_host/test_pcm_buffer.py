"""The sliding PCM buffer as the renderer and the host see it from Python."""
import numpy as np
import pytest

from orvane._ondrel2 import _model_host as mh


@pytest.mark.parametrize("cap", [0, -1, True, 51200.0, np.int64(5), "10"])
def test_capacity_must_be_a_positive_int(cap):
    with pytest.raises(ValueError, match="^positive capacity required$"):
        mh._SlidingPCM(cap)


def test_new_buffer_state():
    b = mh._SlidingPCM()
    assert b.minimum_capacity == 51200
    assert b.live.dtype == np.float32 and b.live.shape == (0,)
    assert list(b.counters()) == [
        "live_samples", "backing_bytes", "peak_backing_bytes", "input_samples_copied",
        "retained_samples_moved", "aliased_samples_snapshotted", "allocations",
        "absolute_base", "absolute_fed"]
    assert set(b.counters().values()) == {0}


@pytest.mark.parametrize("empty", [np.zeros(0), np.zeros((0, 3)), [], np.zeros((2, 0), np.int16)])
def test_empty_blocks_change_nothing(empty):
    b = mh._SlidingPCM()
    b.append(empty)
    assert set(b.counters().values()) == {0}


@pytest.mark.parametrize("bad", [np.zeros((2, 3)), 1.5, np.float32(2)])
def test_refused_blocks_change_nothing(bad):
    b = mh._SlidingPCM()
    b.append(np.arange(4, dtype=np.float32))
    before = b.counters()
    with pytest.raises(ValueError, match="^one-dimensional PCM required$"):
        b.append(bad)
    assert b.counters() == before


def test_values_convert_without_scaling():
    b = mh._SlidingPCM()
    b.append(np.array([1000, -1000], np.int16))
    b.append([0.5])
    np.testing.assert_array_equal(b.live, np.array([1000.0, -1000.0, 0.5], np.float32))


@pytest.mark.parametrize("bad", [-1, 2.0, True, np.int64(3)])
def test_discard_needs_a_nonnegative_int(bad):
    b = mh._SlidingPCM()
    b.append(np.ones(10, np.float32))
    with pytest.raises(ValueError, match="^nonnegative absolute sample offset required$"):
        b.discard_before(bad)
    assert b.base == 0 and b.live.shape == (10,)


def test_discard_beyond_the_end_and_huge_offsets():
    b = mh._SlidingPCM()
    b.append(np.arange(1000, dtype=np.float32))
    b.discard_before(10 ** 30)
    assert (b.base, b.fed, b.live.shape) == (1000, 1000, (0,))
    b.append(np.array([7.0], np.float32))
    assert b.fed == 1001 and b.live[0] == 7.0


def test_appending_its_own_live_view():
    b = mh._SlidingPCM(8)
    b.append(np.arange(8, dtype=np.float32))
    b.append(b.live)          # full: forces a reallocation under the view
    b.append(b.live[::-2])    # strided view into the store
    np.testing.assert_array_equal(
        b.live, np.concatenate([np.arange(8), np.arange(8), [7, 5, 3, 1, 7, 5, 3, 1]]))
    assert b.counters()["aliased_samples_snapshotted"] == 8 + 8


def test_old_views_stay_readable_after_reallocation():
    b = mh._SlidingPCM(16)
    b.append(np.arange(16, dtype=np.float32))
    old = b.live
    b.append(np.ones(100, np.float32))  # replaces the backing array
    np.testing.assert_array_equal(old, np.arange(16))
    assert not old.flags.writeable


def test_long_stream_keeps_offsets_and_bounded_memory():
    b = mh._SlidingPCM()
    x = np.arange(100000, dtype=np.float32)
    for i in range(0, 100000, 800):
        b.append(x[i:i + 800])
    assert (b.fed, b.base, b.counters()["backing_bytes"]) == (100000, 0, 4 * 102400)
    # A renderer-like loop: keep only the last 44,000 samples.
    for k in range(200):
        b.append(np.full(25600, k, np.float32))
        b.discard_before(b.fed - 44000)
        assert b.live.shape == (44000,) and b.base == b.fed - 44000
    assert b.counters()["backing_bytes"] <= 4 * 102400 * 2
