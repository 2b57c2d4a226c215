"""Audio input of local rendering: every accepted kind of speech becomes
16 kHz mono int16 PCM pieces, and every refused kind fails with its own error."""
import os
import pathlib
import sys

import numpy as np
import pytest

from fixtures import local_avatars as la

import orvane._open as o
from orvane._errors import Failed

ARRAY_MSG = "audio arrays must be int16, or float32/float64 in [-1, 1]; got "
OTHER_MSG = (
    "audio must be 16 kHz mono samples (bytes / int16 or float array), an audio file path, "
    "or an iterable of those; got "
)


def i16(values):
    return np.asarray(values, dtype="<i2").tobytes()


_grid = np.arange(6, dtype=np.int16).reshape(2, 3)


@pytest.mark.parametrize(
    "audio, expected",
    [
        (b"", b""),
        (b"\x01\x02\x03", b"\x01\x02\x03"),  # odd length passes unchanged
        (bytearray(b"abcd"), b"abcd"),
        (memoryview(b"abcdef")[::2], b"ace"),
        (np.array([1, -2, 32767, -32768], np.int16), i16([1, -2, 32767, -32768])),
        (_grid, i16([0, 1, 2, 3, 4, 5])),
        (np.asfortranarray(_grid), i16([0, 1, 2, 3, 4, 5])),  # row-major whatever the memory order
        (_grid.T, i16([0, 3, 1, 4, 2, 5])),
        (np.arange(5, dtype=np.int16)[::-2], i16([4, 2, 0])),
        (np.array(7, np.int16), i16([7])),
        (np.array([1.0, -1.0, 0.5, -0.5, 2.0, -3.0]), i16([32767, -32767, 16383, -16383, 32767, -32767])),
        (np.array([1.0, -1.0, 0.5, -0.5, 2.0, -3.0], np.float32), i16([32767, -32767, 16383, -16383, 32767, -32767])),
        (np.array([[0.25], [-0.25]], np.float32)[::-1], i16([-8191, 8191])),
    ],
    ids=lambda v: type(v).__name__ if not isinstance(v, np.ndarray) else str(v.dtype),
)
def test_whole_input_becomes_exactly_one_piece(audio, expected):
    clip = o._whole_clip(audio)
    assert type(clip) is bytes and clip == expected
    assert list(o._chunks(audio)) == [expected]
    assert list(o._chunks(audio, clip)) == [expected]


def test_float_arrays_scale_in_their_own_precision():
    rng = np.random.default_rng(1)
    x64 = rng.uniform(-1.2, 1.2, 20000)
    x32 = x64.astype(np.float32)
    ref32 = (np.clip(x32, -1.0, 1.0) * np.float32(32767.0)).astype(np.int16)
    ref64 = (np.clip(x64, -1.0, 1.0) * 32767.0).astype(np.int16)
    assert o._pcm(x32) == ref32.tobytes()
    assert o._pcm(x64) == ref64.tobytes()
    assert o._pcm(x32) != o._pcm(x32.astype(np.float64))  # single precision really differs here


def test_read_only_and_large_arrays_convert_without_touching_the_input():
    x = np.linspace(-1, 1, 1_000_001, dtype=np.float32)
    x.flags.writeable = False
    before = x.copy()
    out = np.frombuffer(o._pcm(x), np.int16)
    assert out[0] == -32767 and out[-1] == 32767 and out.size == x.size
    assert np.array_equal(x, before)


def misaligned(a, offset=1):
    """A copy of `a` (same shape and strides) starting `offset` bytes into a
    byte buffer, so that it is not aligned for its element type."""
    raw = np.zeros(a.nbytes + offset, np.uint8)[offset:]
    b = raw.view(a.dtype).reshape(a.shape)
    b[...] = a
    assert b.ctypes.data % a.dtype.itemsize != 0
    return b


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int16])
@pytest.mark.parametrize("view", ["contiguous", "every_other", "transposed"])
def test_arrays_not_aligned_for_their_type_give_the_same_samples(dtype, view):
    base = (np.linspace(-1.2, 1.2, 800) * (30000 if dtype is np.int16 else 1)).astype(dtype)
    src = misaligned(base)
    pick = {
        "contiguous": lambda a: a,
        "every_other": lambda a: a[::2],
        "transposed": lambda a: a.reshape(40, 20).T,
    }[view]
    assert o._pcm(pick(src)) == o._pcm(pick(base).copy())


@pytest.mark.parametrize(
    "audio, message",
    [
        (np.zeros(3, np.int32), ARRAY_MSG + "int32"),
        (np.zeros(3, np.uint8), ARRAY_MSG + "uint8"),
        (np.zeros(3, ">i2"), ARRAY_MSG + ">i2"),  # int16 in the other byte order is not int16 here
        (42, OTHER_MSG + "int"),
        (None, OTHER_MSG + "NoneType"),
        (3.5, OTHER_MSG + "float"),
    ],
)
def test_refused_whole_inputs(audio, message):
    with pytest.raises(TypeError) as e:
        o._whole_clip(audio)
    assert str(e.value) == message
    with pytest.raises(TypeError):
        list(o._chunks(audio))


def test_iterable_gives_one_piece_per_item_lazily():
    taken = []

    def pieces():
        for p in (b"ab", np.array([1], np.int16), np.array([0.5])):
            taken.append(p)
            yield p

    gen = pieces()
    assert o._whole_clip(gen) is None and taken == []  # asking for an iterator consumes nothing
    chunks = o._chunks(gen)
    assert taken == []  # making the generator runs nothing
    assert next(chunks) == b"ab" and len(taken) == 1
    assert next(chunks) == i16([1]) and len(taken) == 2
    assert list(chunks) == [i16([16383])]


@pytest.mark.parametrize(
    "bad, message",
    [([1], OTHER_MSG + "list"), (np.zeros(2, np.int32), ARRAY_MSG + "int32")],
)
def test_bad_item_fails_when_its_piece_is_asked_for(bad, message):
    chunks = o._chunks([b"ok", bad, b"never"])
    assert next(chunks) == b"ok"
    with pytest.raises(TypeError) as e:
        next(chunks)
    assert str(e.value) == message
    assert list(chunks) == []  # like a generator, it is over after an error


# ---- audio files ----------------------------------------------------------


@pytest.fixture
def wav(tmp_path):
    """One second of a tone at 48 kHz stereo, so decoding must resample and mix down."""
    return la.write_wav(tmp_path / "speech.wav", la.tone(1.0, rate=48000), rate=48000, channels=2)


@pytest.fixture
def fake_bin(tmp_path, monkeypatch):
    """A directory that is the whole executable search path; `put(name, script)` adds a program."""
    d = tmp_path / "bin"
    d.mkdir()
    monkeypatch.setenv("PATH", str(d))

    def put(script, name="ffmpeg", mode=0o755):
        p = d / name
        p.write_text("#!/bin/sh\n" + script)
        p.chmod(mode)
        return p

    return put


def _samples(pcm):
    return np.frombuffer(pcm, np.int16).astype(np.float32) / 32768.0


def test_ffmpeg_decodes_a_file_to_16k_mono(wav):
    pcm = o._pcm(wav)
    assert len(pcm) == 32000  # one second of 16 kHz int16
    x = _samples(pcm)
    assert 0.2 < np.abs(x[1000:-1000]).max() < 0.35  # the tone survives, mixed to one channel
    assert o._pcm(pathlib.Path(wav)) == pcm  # a path object decodes the same
    assert o._whole_clip(wav) == pcm and list(o._chunks([wav, b"x"])) == [pcm, b"x"]


def test_names_that_look_like_options_or_protocols_are_just_files(tmp_path, wav, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for name in ("-y", "-", "pipe:0", "concat:speech.wav|speech.wav"):
        os.link(wav, tmp_path / name)
        assert len(o._pcm(name)) == 32000, name


@pytest.mark.parametrize("where", ["missing.wav", ".", "dangling", os.fsdecode(b"not-utf8-\xff.wav")])
def test_no_file_is_refused_before_running_anything(tmp_path, fake_bin, where):
    marker = tmp_path / "ran"
    fake_bin("echo ran > %s\nexit 0\n" % marker)
    os.symlink(tmp_path / "gone", tmp_path / "dangling")
    path = str(tmp_path / where)
    with pytest.raises(FileNotFoundError) as e:
        o._pcm(path)
    assert str(e.value) == "no audio at " + path
    assert not marker.exists()


def test_failing_ffmpeg_is_an_error_not_a_fallback(tmp_path, wav, fake_bin, monkeypatch):
    fake_bin("echo 'bad input: %s' >&2\nexit 1\n" % ("x" * 400))  # builtins only: PATH holds nothing else
    monkeypatch.setitem(sys.modules, "av", None)  # a fallback attempt would fail differently
    with pytest.raises(Failed) as e:
        o._pcm(wav)
    assert str(e.value) == "could not read that audio"
    assert e.value.__cause__ is None and e.value.__suppress_context__
    if hasattr(e.value, "detail"):
        assert e.value.detail.startswith("bad input: xxx") and len(e.value.detail) == 300


def test_ffmpeg_killed_by_a_signal_fails(wav, fake_bin):
    fake_bin("kill -9 $$\n")
    with pytest.raises(Failed):
        o._pcm(wav)


def test_ffmpeg_success_without_output_is_an_empty_piece(wav, fake_bin):
    fake_bin("exit 0\n")
    assert o._pcm(wav) == b""


def test_ffmpeg_that_cannot_be_started_propagates(wav, fake_bin):
    fake_bin("exit 0\n", mode=0o644)  # present but not executable, even for root
    with pytest.raises(PermissionError):
        o._pcm(wav)


def test_pyav_decodes_when_ffmpeg_is_missing(wav, fake_bin):
    pcm = o._pcm(wav)  # fake_bin leaves PATH without ffmpeg
    assert abs(len(pcm) - 32000) <= 2 * 64  # resamplers may differ by a few samples
    x = _samples(pcm)
    assert 0.2 < np.abs(x[1000:-1000]).max() < 0.35
    assert o._decode(wav) == pcm


def test_pyav_fallback_failures_are_failed(tmp_path, wav, fake_bin, monkeypatch):
    junk = tmp_path / "junk.wav"
    junk.write_bytes(b"not audio at all" * 10)
    empty = la.write_wav(tmp_path / "empty.wav", np.zeros(0, np.float32))
    for path in (str(junk), empty):
        with pytest.raises(Failed) as e:
            o._pcm(path)
        assert str(e.value) == "could not read that audio" and e.value.__cause__ is None
    monkeypatch.setitem(sys.modules, "av", None)  # neither ffmpeg nor PyAV
    with pytest.raises(Failed) as e:
        o._pcm(wav)
    assert str(e.value) == "could not read that audio" and e.value.__suppress_context__
