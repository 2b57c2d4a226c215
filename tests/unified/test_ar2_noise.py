"""AR(2) eye noise: seeded channels, block growth, release of old rows."""
import numpy as np
import pytest

from orvane._p2u import host

RES = {"ar": [{"a1": 1.2, "a2": -0.35, "sig": 0.05}, {"a1": 0.0, "a2": 0.0, "sig": 2.0}, {"a1": 0.9, "a2": 0.05, "sig": 1}]}


def _reference_rows(res, seed, n_rows):
    """The channels written out from their definition, generated in one go."""
    base = (seed ^ 0x5A5A5A5A) % 2**32
    n_blocks = -(-n_rows // 1024)
    cols = []
    for j, ch in enumerate(res["ar"]):
        a1, a2, sig = float(ch["a1"]), float(ch["a2"]), float(ch["sig"])
        rng = np.random.default_rng([base, j])
        e = rng.standard_normal(200) * sig
        y1 = y2 = 0.0
        for t in range(2, 200):
            y1, y2 = (a1 * y1 + a2 * y2) + e[t], y1
        col = []
        for _ in range(n_blocks):
            e = rng.standard_normal(1024) * sig
            for t in range(1024):
                y1, y2 = (a1 * y1 + a2 * y2) + e[t], y1
                col.append(y1)
        cols.append(col)
    return np.array(cols, dtype=np.float64).T.reshape(-1, len(res["ar"]))


def test_rows_match_the_reference_whatever_the_request_pattern():
    ref = _reference_rows(RES, 77, 3 * 1024)
    a = host.AR2Noise(RES, 77)
    for t0, t1 in [(10, 20), (5, 15), (0, 1), (1000, 1030), (0, 2000), (2047, 3072)]:
        got = a.rows(t0, t1)
        assert got.dtype == np.float64 and got.shape == (t1 - t0, 3)
        assert np.array_equal(got, ref[t0:t1])
    assert a.BLOCK == host.AR2Noise.BLOCK == 1024


def test_growth_is_by_whole_blocks():
    a = host.AR2Noise(RES, 1)
    assert a.rows(0, 0).shape == (0, 3) and a.buf.shape == (0, 3)
    a.rows(0, 1)
    assert a.buf.shape == (1024, 3)
    a.rows(0, 1025)
    assert a.buf.shape == (2048, 3)
    a._grow(2049)
    assert a.buf.shape == (3072, 3) and a.b0 == 0


def test_release_of_old_rows():
    a = host.AR2Noise(RES, 2)
    a.rows(4096, 4100)
    assert a.b0 == 0
    a.rows(0, 1)
    a.rows(4097, 4100)
    assert a.b0 == 4097
    before = a.buf.copy()
    for t0 in (4096, -1):
        with pytest.raises(IndexError, match="AR2Noise: rows already released"):
            a.rows(t0, 4100)
    assert a.b0 == 4097 and np.array_equal(a.buf, before)
    assert np.array_equal(a.rows(4097, 6000), _reference_rows(RES, 2, 6000)[4097:6000])
    with pytest.raises(IndexError, match="AR2Noise: rows already released"):
        host.AR2Noise(RES, 2).rows(-1, 3)


def test_results_stay_valid_after_growth_and_release():
    a = host.AR2Noise(RES, 3)
    first = a.rows(0, 50)
    kept = first.copy()
    a.rows(9000, 12000)  # grows and drops the rows that `first` shows
    assert np.array_equal(first, kept)
    assert not first.flags.writeable


@pytest.mark.parametrize("seed_a, seed_b", [(5, 5 + 2**32), (5, 5 - 2**32), (-1, 2**32 - 1)])
def test_seed_reduction(seed_a, seed_b):
    assert np.array_equal(host.AR2Noise(RES, seed_a).rows(0, 300), host.AR2Noise(RES, seed_b).rows(0, 300))
    ref = _reference_rows(RES, seed_a, 300)[:300]
    assert np.array_equal(host.AR2Noise(RES, seed_a).rows(0, 300), ref)


def test_channels_are_independent_and_white_channel_is_scaled_draws():
    full = host.AR2Noise(RES, 9).rows(0, 100)
    fewer = host.AR2Noise({"ar": RES["ar"][:2]}, 9).rows(0, 100)
    assert np.array_equal(full[:, :2], fewer)
    base = (9 ^ 0x5A5A5A5A) % 2**32
    rng = np.random.default_rng([base, 1])
    rng.standard_normal(200)
    assert np.array_equal(full[:, 1], rng.standard_normal(1024)[:100] * 2.0)


def test_no_channels_and_bad_settings():
    a = host.AR2Noise({"ar": []}, 0)
    assert a.rows(3, 9).shape == (6, 0)
    with pytest.raises(KeyError):
        host.AR2Noise({}, 0)
    with pytest.raises(KeyError, match="sig"):
        host.AR2Noise({"ar": [{"a1": 0, "a2": 0}]}, 0)
    with pytest.raises(ValueError):
        host.AR2Noise({"ar": [{"a1": "x", "a2": 0, "sig": 1}]}, 0)
    with pytest.raises(TypeError):
        host.AR2Noise(RES, 1.5)


def test_fields():
    a = host.AR2Noise(RES, 4)
    assert a.ar == [(1.2, -0.35, 0.05), (0.0, 0.0, 2.0), (0.9, 0.05, 1.0)]
    assert len(a.rng) == 3 and all(isinstance(g, np.random.Generator) for g in a.rng)
    assert len(a.state) == 3 and all(len(s) == 2 for s in a.state)
