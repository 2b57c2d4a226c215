"""Seeds from text keys, float16 rounding and window standardisation."""
import numpy as np
import pytest

from fixtures.unified_refs import zscore_reference
from orvane._p2u import host


@pytest.mark.parametrize(
    "fn, args, expected",
    [
        ("_md5", ("abc",), 2416005272),
        ("item_seed", ("abc",), 268521624),
        ("seed_of", ("a", "bc"), 1329063612),
        ("_md5", ("a:bc",), 1329063612),
        ("_md5", ("",), 3558706393),
        ("item_seed", ("",), 1411222745),
        # numbers are written in their decimal form
        ("seed_of", (7, 2.5), host._md5("7:2.5")),
        # non-ASCII text is hashed as UTF-8
        ("_md5", ("\u00e9t\u00e9",), int.from_bytes(__import__("hashlib").md5("\u00e9t\u00e9".encode()).digest()[:4], "big")),
    ],
)
def test_seed_values(fn, args, expected):
    assert getattr(host, fn)(*args) == expected


@pytest.mark.parametrize("tag, key, text", [(None, "k", "None:k"), ("t", None, "t:None"), (7, 2.5, "7:2.5")])
def test_seed_of_writes_any_value_as_its_text(tag, key, text):
    assert host.seed_of(tag, key) == host._md5(text)


def test_seed_ranges():
    keys = [f"k{i}" for i in range(400)]
    assert all(0 <= host.item_seed(k) < 2**31 for k in keys)
    assert any(host.seed_of("t", k) >= 2**31 for k in keys)
    for k in keys[:20]:
        assert host.item_seed(k) == host._md5(k) % 2**31


@pytest.mark.parametrize("bad, error", [(5, AttributeError), (None, AttributeError), ("\ud800", UnicodeEncodeError)])
def test_md5_refuses_what_has_no_utf8_text(bad, error):
    with pytest.raises(error):
        host._md5(bad)
    with pytest.raises(error):
        host.item_seed(bad)


def _f16_reference(x):
    return np.asarray(x, dtype=np.float32).astype(np.float16).astype(np.float32)


def test_f16rt_spot_values():
    got = host.f16rt([1 / 3, 0.1, 2049, 2051, 65519, 65520, -65520])
    assert got.dtype == np.float32
    assert got.tolist() == [0.333251953125, 0.0999755859375, 2048, 2052, 65504, np.inf, -np.inf]


def test_f16rt_matches_numpy_at_every_rounding_boundary():
    # Every half value, the float32 neighbours of the midpoints between
    # consecutive halves, and the midpoints themselves (ties to even).
    halves = np.arange(0, 0x7C00, dtype=np.uint16).view(np.float16).astype(np.float64)
    mids = (halves[:-1] + halves[1:]) / 2
    pts = np.concatenate([halves, mids, [65504.0, 65519.99, 65520.0, 1e9, 2.0**-25, 2.0**-26]]).astype(np.float32)
    bits = pts.view(np.uint32)
    pts = np.concatenate([bits - 1, bits, bits + 1]).view(np.float32)
    pts = np.concatenate([pts, -pts])
    rnd = np.random.default_rng(1).integers(0, 2**32, size=200000, dtype=np.uint64).astype(np.uint32).view(np.float32)
    for x in (pts, rnd):
        with np.errstate(all="ignore"):
            ref = _f16_reference(x)
        got = host.f16rt(x)
        assert np.array_equal(got.view(np.uint32), ref.view(np.uint32))


def test_f16rt_keeps_shape_and_converts_other_types():
    x = np.arange(24, dtype=np.float64).reshape(2, 3, 4)[:, ::2] / 7
    got = host.f16rt(x)
    assert got.shape == (2, 2, 4) and got.dtype == np.float32
    assert np.array_equal(got, _f16_reference(x))
    assert host.f16rt(1 / 3).shape == ()


@pytest.mark.parametrize(
    "buf",
    [
        np.random.default_rng(2).standard_normal(32000) * 0.3 + 0.01,
        (np.random.default_rng(3).standard_normal(32000) * 9000).astype(np.int16),
        np.random.default_rng(4).random(32000).astype(np.float32),
        np.random.default_rng(5).standard_normal(1) ,
        np.random.default_rng(6).standard_normal(7),
        np.random.default_rng(7).standard_normal(129),
        np.random.default_rng(8).standard_normal(100003) * 1e6,
        np.random.default_rng(9).standard_normal((40, 50)),
    ],
    ids=["f64", "int16", "f32", "n1", "n7", "n129", "n100003", "2d"],
)
def test_zscore_matches_numpy_bit_for_bit(buf):
    got = host.zscore_native(buf)
    assert got.dtype == np.float32 and got.shape == buf.shape
    assert np.array_equal(got.view(np.uint32), zscore_reference(buf).view(np.uint32))


def test_zscore_of_a_constant_window_is_zero_and_scale_free():
    assert not host.zscore_native(np.full(32000, 0.25)).any()
    assert np.float32(1.0) / np.sqrt(np.float32(0.0) + np.float32(1e-7)) == np.float32(3162.27783203125)
    x = np.random.default_rng(10).standard_normal(32000)
    a, b = host.zscore_native(x), host.zscore_native(x * 40.0 + 3.0)
    np.testing.assert_allclose(a, b, rtol=0, atol=1e-5)
