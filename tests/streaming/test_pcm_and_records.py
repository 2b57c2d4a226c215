"""PCM conversion and linear resampling of pushed speech, and the records the
stream carries."""
import dataclasses

import numpy as np
import pytest

from orvane._avatar import _i16_to_f32, _resample_linear
from orvane._models import INT16_MAX, AudioChunk, VideoControl, VideoFrame


def numpy_reference(pcm, src, dst):
    n = int(round(pcm.size * dst / src))
    x_old = np.arange(pcm.size, dtype=np.float64) / pcm.size
    x_new = np.arange(n, dtype=np.float64) / n
    return np.interp(x_new, x_old, pcm.astype(np.float64)).astype(pcm.dtype)


@pytest.mark.parametrize(
    "pcm, src, dst, expect",
    [
        (np.array([0, 10, 20, 30], np.int16), 4, 2, [0, 20]),
        (np.array([0, 10], np.int16), 1, 2, [0, 5, 10, 10]),
        (np.array([0, 1], np.int16), 1, 2, [0, 0, 1, 1]),  # 0.5 truncates to 0
        (np.array([0, 1], np.float32), 1, 2, [0.0, 0.5, 1.0, 1.0]),
        (np.zeros(3, np.int16), 48000, 8000, []),  # 0.5 samples round to none
        (np.arange(9, dtype=np.int16), 48000, 8000, [0, 4]),  # 1.5 rounds to 2
    ],
)
def test_resample_worked_examples(pcm, src, dst, expect):
    out = _resample_linear(pcm, src, dst)
    assert out.dtype == pcm.dtype
    np.testing.assert_array_equal(out, np.array(expect, pcm.dtype))


@pytest.mark.parametrize("dtype", [np.int16, np.float32, np.float64, np.int32])
@pytest.mark.parametrize("src, dst", [(48000, 16000), (24000, 16000), (8000, 16000), (44100, 16000), (16000, 22050),
                                      # rates that callers give as floats, whole or not
                                      (48000.0, 16000), (np.float32(24000), 16000), (22050.5, 16000)])
def test_resample_matches_linear_interpolation(dtype, src, dst):
    rng = np.random.default_rng(int(src + dst))
    pcm = (rng.uniform(-1, 1, 1237) * (1 if np.dtype(dtype).kind == "f" else 30000)).astype(dtype)
    out = _resample_linear(pcm, src, dst)
    ref = numpy_reference(pcm, src, dst)
    assert out.shape == ref.shape and out.dtype == pcm.dtype
    assert out[0] == pcm[0]
    if np.dtype(dtype).kind == "f":
        np.testing.assert_allclose(out, ref, rtol=0, atol=1e-6)
    else:  # truncation may differ by one where interpolation lands on an integer
        assert np.max(np.abs(out.astype(np.int64) - ref.astype(np.int64))) <= 1


def test_resample_returns_the_very_array_when_nothing_changes():
    x = np.arange(5, dtype=np.int16)
    empty = np.zeros(0, np.float32)
    assert _resample_linear(x, 16000, 16000) is x
    assert _resample_linear(empty, 8000, 16000) is empty
    assert _resample_linear(x, 0, 0) is x


@pytest.mark.parametrize("src, dst, err", [(0, 16000, ZeroDivisionError), (0.0, 16000, ZeroDivisionError),
                                           (float("nan"), 16000, ValueError), ("fast", 16000, TypeError),
                                           (1, 2**62, MemoryError), (16000, float("inf"), MemoryError)])
def test_resample_errors(src, dst, err):
    with pytest.raises(err):
        _resample_linear(np.arange(4, dtype=np.int16), src, dst)


def test_resample_to_a_negative_rate_gives_nothing():
    assert _resample_linear(np.arange(4, dtype=np.int16), 16000, -16000).size == 0


def test_resample_of_a_strided_view_reads_the_view():
    x = np.arange(20, dtype=np.float32)[::2]
    np.testing.assert_array_equal(_resample_linear(x, 2, 1), [0.0, 4.0, 8.0, 12.0, 16.0])


def test_i16_to_f32_keeps_shape_and_scale():
    x = np.array([[0, INT16_MAX], [-INT16_MAX, 16384]], np.int16)
    y = _i16_to_f32(x)
    assert y.dtype == np.float32 and y.shape == (2, 2)
    np.testing.assert_array_equal(y, x.astype(np.float32) / float(INT16_MAX))
    assert y[0, 0] == 0.0 and y[0, 1] == 1.0
    assert _i16_to_f32(np.zeros(0, np.int16)).shape == (0,)


@pytest.mark.parametrize("x", [
    np.array(INT16_MAX, np.int16),                     # 0-d stays 0-d
    np.array([1, 256, -2], dtype=">i2"),               # the other byte order
    np.array([True, False]),
    np.array([1.5, -0.25], np.float16),
    np.array([2**32 - 1], np.uint32),
    np.arange(12, dtype=np.int16).reshape(3, 4)[:, ::2],  # strided
], ids=["0d", "big-endian", "bool", "half", "uint32", "strided"])
def test_i16_to_f32_converts_any_real_array_as_numpy_does(x):
    y = _i16_to_f32(x)
    assert y.dtype == np.float32 and y.shape == x.shape
    np.testing.assert_array_equal(y, x.astype(np.float32) / float(INT16_MAX))


@pytest.mark.parametrize("x", [np.array([1j]), np.array([1], dtype=object), "pcm"])
def test_i16_to_f32_refuses_what_is_no_real_array(x):
    with pytest.raises(TypeError):
        _i16_to_f32(x)


def test_records():
    c = VideoControl.from_audio(b"\x01\x00\xff\xff", 24000, False)
    np.testing.assert_array_equal(c.audio.data, [1, -1])
    assert c.audio.sample_rate == 24000 and c.audio.last_chunk is False and c.message_id
    assert c.end_of_speech is False
    with pytest.raises(ValueError):
        VideoControl.from_audio(b"\x01", 16000, True)  # half a sample
    eos = VideoControl(end_of_speech=True)
    assert eos.audio is None and eos.message_id is None

    pic = np.zeros((2, 3, 3), np.uint8)
    f = VideoFrame(bgr_image=pic, audio_chunk=AudioChunk(data=np.zeros(4, np.int16), sample_rate=16000, last_chunk=True))
    assert (f.frame_index, f.source_message_id, f.end_of_speech) == (0, None, False)
    f._ov_resting = True  # the playout clock marks frames
    g = dataclasses.replace(f, audio_chunk=None, end_of_speech=True)
    assert g.bgr_image is pic and g.audio_chunk is None and f.audio_chunk is not None
    assert not getattr(g, "_ov_resting", False)


def test_utterance_buffer_grows_by_amortised_appends():
    from orvane._avatar_core import PcmBuffer

    rng = np.random.default_rng(0)
    pieces = [rng.integers(-32768, 32768, 320).astype(np.int16) for _ in range(3000)]  # 60 s in 20 ms pieces
    buf = PcmBuffer()
    views, capacities = [], set()
    for i, p in enumerate(pieces):
        buf.append_i16(p, float(INT16_MAX))
        capacities.add(buf.capacity)
        if i % 500 == 0:
            views.append((buf.view(), buf.size))
    assert len(buf) == buf.size == 3000 * 320
    want = np.concatenate(pieces).astype(np.float32) / np.float32(INT16_MAX)
    np.testing.assert_array_equal(buf.view(), want)
    # Storage doubles: a few dozen growths at most, never one per piece.
    assert len(capacities) <= 20
    # Earlier views are snapshots: later appends, padding and clearing leave them be.
    buf.pad_to(buf.size + 5000)
    np.testing.assert_array_equal(buf.view()[-5000:], np.zeros(5000, np.float32))
    buf.clear()
    assert buf.size == 0 and buf.view().size == 0
    buf.append_i16(np.full(640, 1000, np.int16), float(INT16_MAX))
    for v, n in views:
        assert v.size == n and not v.flags.writeable
        np.testing.assert_array_equal(v, want[:n])


def test_utterance_buffer_padding_never_shortens():
    from orvane._avatar_core import PcmBuffer

    buf = PcmBuffer()
    buf.append_i16(np.arange(10, dtype=np.int16), 1.0)
    buf.pad_to(4)
    np.testing.assert_array_equal(buf.view(), np.arange(10, dtype=np.float32))
    buf.pad_to(12)
    np.testing.assert_array_equal(buf.view(), np.r_[np.arange(10), 0, 0].astype(np.float32))
