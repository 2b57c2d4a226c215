"""Float images to RGB888 frames, one at a time and by chunk on the pool."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from orvane._ondrel2 import _model_host as mh

FH, FW = 720, 416
IDENTITY = np.tile(np.arange(256, dtype=np.uint8), (3, 1))


def rule(x):
    """The pixel rule in plain numpy, NaN giving 0."""
    with np.errstate(invalid="ignore", over="ignore"):  # signalling NaNs and float extremes
        y = np.clip(np.nan_to_num(x * x.dtype.type(255), nan=0.0), 0, 255)
    return y.astype(np.uint8).transpose(1, 2, 0)


def sample_frame(seed, dtype=np.float32):
    rng = np.random.default_rng(seed)
    f = rng.uniform(-0.2, 1.2, (3, FH, FW)).astype(dtype)
    f[0, 0, :6] = [np.nan, np.inf, -np.inf, 0.5, 0.999, 1.0]
    return f


def test_constants():
    assert (mh.FH, mh.FW, mh.FPS, mh.SR, mh.STEADY_PX, mh.SPF, mh.SPC) == (720, 416, 20, 16000, 32, 800, 25600)
    assert (mh.WIN_SAMPLES, mh.TEMPO_SAMPLES, mh.PLANE, mh.CA) == (44000, 35200, 4680, 384)
    assert mh.RGB_THREADS_ENV == "ONDREL2_RGB_THREADS"


@pytest.mark.parametrize("dtype,writeable", [(np.float32, True), (np.float32, False), (np.float64, True)])
def test_single_frame_follows_the_rule(dtype, writeable):
    f = sample_frame(1, dtype)
    f.flags.writeable = writeable
    keep = f.copy()
    out = mh.px_to_rgb888(f)
    assert isinstance(out, bytes) and len(out) == 898560
    np.testing.assert_array_equal(np.frombuffer(out, np.uint8).reshape(FH, FW, 3), rule(keep))
    np.testing.assert_array_equal(f, keep)
    assert out[0:16:3] == bytes([0, 255, 0, 127, 254, 255])  # NaN, inf, -inf, 0.5, 0.999, 1.0


def test_edge_values_and_plane_order():
    f = np.zeros((3, FH, FW), np.float32)
    f[0] = 1.0
    f[1, 0, :5] = [np.nan, 0.5, 0.999, 7.0, -3.0]
    u8 = np.frombuffer(mh.px_to_rgb888(f), np.uint8).reshape(FH, FW, 3)
    assert (u8[..., 0] == 255).all() and (u8[..., 2] == 0).all()
    assert list(u8[0, :5, 1]) == [0, 127, 254, 255, 0]


@pytest.mark.parametrize("kind", ["none", "lut", "gain_bias"])
@pytest.mark.parametrize("threads", [1, 3])
def test_chunk_equals_rule_then_correction(kind, threads):
    cc = {"none": None,
          "lut": mh.ColorCorrect("lut", lut=(255 - IDENTITY) // 2),
          "gain_bias": mh.ColorCorrect("gain_bias", gain=np.float32([1.1, 0.9, 1.0]),
                                       bias=np.float32([-3, 7.5, 0]))}[kind]
    frames = [sample_frame(s) for s in range(4)]
    frames.append(sample_frame(9, np.float64))
    ro = sample_frame(10)
    ro.flags.writeable = False
    frames.append(ro)
    keep = [f.copy() for f in frames]
    u8 = mh.px_to_rgb888_chunk(frames, cc, threads)
    assert u8.shape == (6, FH, FW, 3) and u8.dtype == np.uint8 and u8.flags.c_contiguous
    for k, f in enumerate(keep):
        want = rule(f)
        if cc is not None:
            want = cc.apply(want)
        np.testing.assert_array_equal(u8[k], want)
        np.testing.assert_array_equal(frames[k], f)  # inputs are only read
        np.testing.assert_array_equal(u8[k].ravel(), np.frombuffer(mh.px_to_rgb888(f, cc), np.uint8))


def test_chunk_from_one_4d_array_and_empty_chunk():
    block = np.stack([sample_frame(s) for s in range(3)])
    u8 = mh.px_to_rgb888_chunk(block, None, 2)
    for k in range(3):
        np.testing.assert_array_equal(u8[k], rule(block[k]))
    assert mh.px_to_rgb888_chunk([], None, 4).shape == (0, FH, FW, 3)


@pytest.mark.parametrize("bad,err", [
    ([np.zeros((3, 10, 10), np.float32)], ValueError),
    ([np.zeros((FH, FW, 3), np.float32)], ValueError),
    ([np.zeros((3, FH * FW), np.float32)], ValueError),
])
def test_chunk_refuses_misshaped_frames(bad, err):
    with pytest.raises(err):
        mh.px_to_rgb888_chunk(bad, None, 1)


def test_threads_argument_is_converted_like_int():
    f = [sample_frame(0)]
    assert mh.px_to_rgb888_chunk(f, None, "1").shape[0] == 1
    with pytest.raises(ValueError):
        mh.px_to_rgb888_chunk(f, None, "many")
    for huge in (10**30, -10**30):  # saturated, not an overflow
        assert mh.px_to_rgb888_chunk([sample_frame(0)] * 2, None, huge).shape[0] == 2
    with pytest.raises(TypeError):
        mh.px_to_rgb888_chunk(f, "not a correction", 1)


def test_convert_range_writes_only_its_rows():
    frames = [sample_frame(s) for s in range(4)]
    u8 = np.full((4, FH, FW, 3), 7, np.uint8)
    mh._rgb_convert_range(frames, u8, 1, 3, None)
    assert (u8[0] == 7).all() and (u8[3] == 7).all()
    np.testing.assert_array_equal(u8[2], rule(frames[2]))


@pytest.mark.parametrize("dtype,writeable", [(np.float32, True), (np.int16, True), (np.uint8, False)])
def test_convert_range_refuses_an_output_it_could_only_write_a_copy_of(dtype, writeable):
    u8 = np.zeros((1, FH, FW, 3), dtype)
    u8.flags.writeable = writeable
    with pytest.raises(ValueError, match="uint8"):
        mh._rgb_convert_range([sample_frame(1)], u8, 0, 1, None)
    assert not u8.any()


@pytest.mark.parametrize("value,cpus,want,logged", [
    (None, 24, 8, False), (None, 8, 2, False), (None, 5, 1, False), ("", 9, 3, False), ("   ", 9, 3, False),
    ("4", 24, 4, False), (" 4 ", 24, 4, False), ("0", 24, 1, False), ("-3", 24, 1, False),
    ("four", 24, 8, True), ("it's", 8, 2, True)])
def test_worker_count(monkeypatch, capfd, value, cpus, want, logged):
    monkeypatch.setattr(mh, "effective_cpu_count", lambda: cpus, raising=False)
    if value is None:
        monkeypatch.delenv("ONDREL2_RGB_THREADS", raising=False)
    else:
        monkeypatch.setenv("ONDREL2_RGB_THREADS", value)
    assert mh.rgb_threads() == want
    err = capfd.readouterr().err
    if logged:
        quoted = repr(value.strip())
        assert err == f"[render-stream-model-host] ONDREL2_RGB_THREADS={quoted} is not an integer — using the default\n"
    else:
        assert err == ""


POOL_SCRIPT = textwrap.dedent("""
    import os, numpy as np
    from orvane._ondrel2 import _model_host as mh
    def names():
        out = []
        for t in os.listdir('/proc/self/task'):
            with open(f'/proc/self/task/{t}/comm') as f:
                out.append(f.read().strip())
        return sorted(n for n in out if n.startswith('o2-rgb'))
    frames = [np.full((3, 720, 416), 0.5, np.float32) for _ in range(8)]
    assert mh._RGB_POOL is None
    mh.px_to_rgb888_chunk(frames, None, 1)
    mh.px_to_rgb888_chunk(frames[:1], None, 8)
    mh.px_to_rgb888_chunk([], None, 8)
    print(mh._rgb_pool_workers(), len(names()))
    mh.px_to_rgb888_chunk(frames, None, 4)
    print(mh._rgb_pool_workers(), len(names()))
    u8 = mh.px_to_rgb888_chunk(frames, None, 8)
    print(mh._rgb_pool_workers(), len(names()), int(u8.min()), int(u8.max()), mh._rgb_pool(2).max_workers,
          mh._RGB_POOL.max_workers)
""")


def test_pool_is_created_once_with_the_first_count():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", POOL_SCRIPT], capture_output=True, text=True, env=env,
                         check=True).stdout.split("\n")
    assert out[:3] == ["None 0", "4 4", "4 4 127 127 4 4"]


POOL_FAILURE_SCRIPT = textwrap.dedent("""
    import resource
    from orvane._ondrel2 import _model_host as mh
    used = int(open('/proc/self/statm').read().split()[0]) * 4096
    resource.setrlimit(resource.RLIMIT_AS, (used + (512 << 20),) * 2)
    try:
        mh._rgb_pool(100000)
    except RuntimeError:
        print('refused', mh._RGB_POOL)
    print(mh._rgb_pool(2).max_workers)
""")


def test_pool_that_cannot_start_its_threads_is_an_error_not_an_abort():
    # Too little address space for 100,000 thread stacks: the pool is not
    # made, the process goes on, and a later call can still make one.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    p = subprocess.run([sys.executable, "-c", POOL_FAILURE_SCRIPT], capture_output=True, text=True, env=env,
                       timeout=120)
    assert (p.returncode, p.stdout.split("\n")[:2]) == (0, ["refused None", "2"]), p.stderr


@pytest.fixture
def unforced_path():
    yield
    mh._rgb_force_path(None)


def tricky_frame(seed):
    """A frame holding every byte boundary k/255 with its float neighbours,
    NaNs, infinities, signed zeros, subnormals and the extremes of float."""
    f = sample_frame(seed)
    k = np.arange(257, dtype=np.float32) / np.float32(255)
    edges = np.concatenate([k, np.nextafter(k, np.float32(2)), np.nextafter(k, np.float32(-2))])
    special = np.array([0x7FC00000, 0xFFC00000, 0x7F800001, 0xFFFFFFFF, 0x7F800000, 0xFF800000, 0, 0x80000000,
                        1, 0x80000001, 0x007FFFFF, 0x7F7FFFFF, 0xFF7FFFFF], np.uint32).view(np.float32)
    values = np.concatenate([edges, special, np.float32([1e30, -1e30, 255, 256, 0.99999994, 1.0000001])])
    for c in range(3):
        f[c].ravel()[c * 5:c * 5 + values.size] = values  # shifted so each value meets every lane position
        f[c].ravel()[-values.size:] = values[::-1]
    return f


@pytest.mark.parametrize("path", ["portable", "avx2", "avx512"])
def test_every_conversion_path_gives_the_same_bytes(path, unforced_path):
    if path not in mh._rgb_paths():
        pytest.skip(f"this processor cannot run the {path} path")
    rng = np.random.default_rng(5)
    ccs = [None,
           mh.ColorCorrect("lut", lut=rng.integers(0, 256, (3, 256), dtype=np.uint8)),
           mh.ColorCorrect("gain_bias", gain=np.float32([1.1, 0.37, 2.5]), bias=np.float32([-3, 7.5, -200]))]
    frames = [tricky_frame(s) for s in range(3)]
    frames.append(sample_frame(4, np.float64))  # float64 frames share the chunk
    mh._rgb_force_path(path)
    assert mh._rgb_path() == path
    for cc in ccs:
        u8 = mh.px_to_rgb888_chunk(frames, cc, 1)
        for k, f in enumerate(frames):
            want = rule(f)
            if cc is not None:
                want = cc.apply(want)
            np.testing.assert_array_equal(u8[k], want, err_msg=f"{path} frame {k}")
            np.testing.assert_array_equal(np.frombuffer(mh.px_to_rgb888(f, cc), np.uint8), want.ravel())


def test_forcing_an_unknown_or_unsupported_path_is_refused(unforced_path):
    best = mh._rgb_path()
    assert mh._rgb_paths()[0] == "portable" and best in mh._rgb_paths()
    with pytest.raises(ValueError):
        mh._rgb_force_path("sse2")
    for path in {"avx2", "avx512"} - set(mh._rgb_paths()):
        with pytest.raises(ValueError):
            mh._rgb_force_path(path)
    assert mh._rgb_path() == best
    mh._rgb_force_path("portable")
    assert mh._rgb_path() == "portable"
    mh._rgb_force_path(None)
    assert mh._rgb_path() == best
