"""WSOLA time compression against a plain numpy rendering of its arithmetic,
compared bit for bit."""
import numpy as np
import pytest

from fixtures.wsola_reference import from_buf, oracle, to_buf
from orvane._ondrel2 import _model_host as mh


def same_bits(a, b):
    assert a.dtype == np.float32 and b.dtype == np.float32
    assert a.shape == b.shape
    np.testing.assert_array_equal(a.view(np.uint32), b.view(np.uint32))


def _speech_like(rng, n):
    t = np.arange(n) / 16000.0
    f0 = 120 + 40 * np.sin(2 * np.pi * 0.7 * t)
    x = 0.4 * np.sin(2 * np.pi * np.cumsum(f0) / 16000.0) + 0.05 * rng.standard_normal(n)
    return (x * np.exp(-((t % 0.4) - 0.2) ** 2 / 0.01)).astype(np.float32)


CASES = {
    "noise": lambda r: r.uniform(-1, 1, 44000).astype(np.float32),
    "speech-like": lambda r: _speech_like(r, 44000),
    "beyond full scale": lambda r: (r.standard_normal(44000) * 3).astype(np.float32),
    "full-scale square": lambda r: np.where(np.arange(44000) % 97 < 48, 1.0, -1.0).astype(np.float32),
    "quiet": lambda r: (r.standard_normal(44000) * 1e-6).astype(np.float32),
    "zeros with a tail": lambda r: np.concatenate([np.zeros(30000), r.uniform(-1, 1, 14000)]).astype(np.float32),
    "constant": lambda r: np.full(44000, 0.3, np.float32),
    "float64 input": lambda r: r.uniform(-1, 1, 44000),
    "int16 input": lambda r: r.integers(-3, 3, 44000).astype(np.int16),
    "short": lambda r: r.uniform(-1, 1, 3000).astype(np.float32),
    "odd length": lambda r: r.uniform(-1, 1, 12345).astype(np.float32),
    "nan and inf": lambda r: np.where(np.arange(44000) == 5000, np.nan,
                                      np.where(np.arange(44000) == 9000, np.inf,
                                               r.uniform(-1, 1, 44000))).astype(np.float32),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_matches_numpy_oracle_bit_for_bit(name):
    x = CASES[name](np.random.default_rng(7))
    keep = np.array(x, copy=True)
    got = mh.tempo_wsola(x)
    same_bits(got, oracle(x))
    np.testing.assert_array_equal(x, keep)  # input untouched
    assert got.flags.writeable


@pytest.mark.parametrize("factor", [1.0, 1.1, 1.5, 2.0, 0.8, 3.7])
def test_other_factors_match_oracle(factor):
    x = np.random.default_rng(3).uniform(-1, 1, 20000).astype(np.float32)
    same_bits(mh.tempo_wsola(x, factor), oracle(x, factor))


def test_window_lengths():
    assert mh.tempo_wsola(np.zeros(44000, np.float32)).shape == (35200,)
    for n, n_out in [(0, 0), (1, 1), (2, 2), (3, 2)]:
        assert mh.tempo_wsola(np.full(n, 0.25, np.float32)).shape == (n_out,)
    assert mh.tempo_wsola(np.ones(100, np.float32), -1.0).shape == (0,)


def test_silence_stays_silent():
    assert not mh.tempo_wsola(np.zeros(44000, np.float32)).any()


def test_tie_takes_earliest_candidate():
    # Every candidate window of block 1 (input 1283..1708) and its tail are
    # silent, so all scores tie at 0: block 1 must start at 1400 - 117.
    x = np.zeros(44000, np.float32)
    x[1709:] = np.random.default_rng(1).uniform(-1, 1, 44000 - 1709)
    got = mh.tempo_wsola(x)
    np.testing.assert_array_equal(got[1312:2240], from_buf(to_buf(x[1475:2403])))


@pytest.mark.parametrize("value,scaled", [
    (1.0, 16777216.0), (-1.0, -16777216.0), (0.5, 8388608.0),
    (2.0 ** -25, 1.0), (-(2.0 ** -25), 0.0), (np.inf, 16777216.0), (-np.inf, -16777216.0),
])
def test_working_scale(value, scaled):
    assert mh._wsola_to_buf(np.array([value]))[0] == np.float32(scaled)
    back = mh._wsola_from_buf(np.array([scaled], np.float32))[0]
    assert back == np.float32(scaled / 16777216.0)


def test_nan_survives_both_conversions():
    assert np.isnan(mh._wsola_from_buf(mh._wsola_to_buf(np.array([np.nan])))).all()


def test_output_is_on_the_24_bit_grid():
    x = np.random.default_rng(5).uniform(-1, 1, 44000).astype(np.float32)
    y = mh.tempo_wsola(x).astype(np.float64) * 2.0 ** 24
    np.testing.assert_array_equal(y, np.round(y))


def test_argument_errors():
    with pytest.raises(ZeroDivisionError):
        mh.tempo_wsola(np.ones(10, np.float32), 0)
    with pytest.raises(ValueError):
        mh.tempo_wsola(np.ones((2, 10), np.float32))
