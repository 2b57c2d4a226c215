"""Eye map (blink profile to eye keys) and cross-eye calibration."""
import numpy as np
import pytest

from fixtures import blink_reference as ref
from orvane._p2u import host


def _two_eyes(left, right=None):
    left = np.asarray(left, np.float64)
    right = left if right is None else np.asarray(right, np.float64)
    return np.stack([left, right], axis=1)


# ---- EyeMap ---------------------------------------------------------------------

def test_eyemap_matches_reference_on_random_banks():
    rng = np.random.default_rng(11)
    for E in (1, 2, 5, 9):
        e_img, P = ref.make_eye_bank(rng, E)
        for a_ref in (0.73, 0.2, 2.0):
            em, want = host.EyeMap(e_img, P, a_ref), ref.EyeMapRef(e_img, P, a_ref)
            assert em.rest == want.rest and em.A == want.A
            assert all(type(v) is float for v in em.rest + em.A)
            for (ek, pk), (wek, wpk) in zip(em.knots, want.knots):
                np.testing.assert_array_equal(ek, wek)
                np.testing.assert_array_equal(pk, wpk)
            f = np.concatenate([rng.uniform(-0.5, 1.5, 300), [0.0, 1.0, np.nan]])
            np.testing.assert_array_equal(em.key(f), want.key(f))


@pytest.mark.parametrize(
    "column, ek, kept",
    [
        ([0.1, 0.1008, 0.1016, 0.1024, 0.5], [0.1, 0.5], [0, 4]),  # slow rise: judged image to image
        ([0.1, 0.3, 0.2, 0.6], [0.1, 0.3, 0.6], [0, 1, 3]),  # dip: the envelope holds
        ([0.2, 0.2005, 0.2009], [0.2], [0]),
        ([0.1, np.nan, 0.5, 0.9], [0.1], [0]),  # a NaN sticks in the envelope
    ],
)
def test_eyemap_knots(column, ek, kept):
    P = np.arange(len(column), dtype=np.float64) * 10
    em = host.EyeMap(_two_eyes(column), P)
    np.testing.assert_array_equal(em.knots[0][0], ek)
    np.testing.assert_array_equal(em.knots[0][1], P[kept])


def test_eyemap_single_knot_gives_zero_keys():
    em = host.EyeMap(_two_eyes([0.3, 0.3, 0.3], [0.1, 0.4, 0.8]), [0.5, 1.0, 2.0])
    keys = em.key([0.0, 0.5, 1.0, 7.0])
    assert (keys[:, 0] == 0.0).all() and (keys[:, 1] > 0).all()


def test_eyemap_profile_ends():
    P = np.array([0.0, 0.1, 0.25, 0.4, 0.6])
    em = host.EyeMap(_two_eyes([0.1, 0.3, 0.5, 0.7, 0.9], [0.1, 0.2, 0.3, 0.5, 0.6]), P)
    k = em.key([0.0, 1.0, -3.0, 5.0])
    assert k[0].tolist() == [P[0], P[0]]  # at rest: the first key exactly
    assert k[2].tolist() == [P[0], P[0]]  # negative counts as 0
    assert k[1, 0] == np.interp(0.73, [0.1, 0.3, 0.5, 0.7, 0.9], P)  # capped at a_ref
    assert k[1, 1] == pytest.approx(P[-1], abs=1e-12)  # envelope ends below a_ref
    assert k[3].tolist() == [P[-1], P[-1]]  # past the last knot it holds
    assert em.key([]).shape == (0, 2)


def test_eyemap_a_ref_below_rest_keeps_first_key():
    em = host.EyeMap(_two_eyes([0.4, 0.6, 0.8]), [1.0, 2.0, 3.0], a_ref=0.2)
    assert (em.key(np.linspace(0, 3, 13)) == 1.0).all()


def test_eyemap_extra_columns_ignored_and_fields():
    e = np.array([[0.1, 0.1, 9.0], [0.5, 0.6, -4.0]])
    em = host.EyeMap(e, [0, 1])
    assert em.P.dtype == np.float64 and em.P.tolist() == [0.0, 1.0]
    assert em.rest == [0.1, 0.1] and em.A == [0.5, 0.6]
    em.note = "instances take attributes"


@pytest.mark.parametrize(
    "e_img, P, exc",
    [
        (np.ones((3, 1)), [0, 1, 2], IndexError),
        (np.ones((0, 2)), [], IndexError),
        (np.ones(3), [0, 1, 2], IndexError),
        (np.ones((3, 2)), [0, 1], IndexError),
    ],
)
def test_eyemap_construction_errors(e_img, P, exc):
    with pytest.raises(exc):
        host.EyeMap(e_img, P)


def test_eyemap_key_needs_a_sequence():
    em = host.EyeMap(_two_eyes([0.1, 0.5]), [0, 1])
    with pytest.raises(TypeError):
        em.key(0.5)


# ---- XCal -------------------------------------------------------------------------

P8 = np.linspace(0.0, 0.7, 8)


@pytest.mark.parametrize(
    "m",
    [np.arange(6.0), np.arange(8.0), np.arange(7.0).reshape(7, 1),
     [1, 2, np.nan, 4, 5, 6, 7], [1, 2, 3, np.inf, 5, 6, 7], 3.0],
)
def test_xcal_refuses_wrong_calibration(m):
    with pytest.raises(ValueError, match=r"^xcal_m must hold 7 finite floats$"):
        host.XCal(m, P8)


@pytest.mark.parametrize("P", [P8.reshape(4, 2), P8.reshape(8, 1)])
def test_xcal_refuses_keys_of_more_than_one_axis(P):
    # Such keys cannot be interpolated over; they are refused, never read in part.
    with pytest.raises(ValueError, match="P must hold one eye key per eye-bank image"):
        host.XCal(np.zeros(len(P) - 1), P)
    # The calibration's own check still comes first.
    with pytest.raises(ValueError, match=r"^xcal_m must hold"):
        host.XCal(np.zeros(len(P) + 3), P)


def test_xcal_empty_keys_refuse_everything():
    with pytest.raises(ValueError, match=r"^xcal_m must hold -1 finite floats$"):
        host.XCal([], [])


def test_xcal_fields():
    xc = host.XCal([1, 2.5, 2, 4, 5, 6, 7], P8)
    assert xc.E == 8
    np.testing.assert_array_equal(xc.a, np.arange(8.0))
    np.testing.assert_array_equal(xc.b, [0, 1, 2.5, 2, 4, 5, 6, 7])
    np.testing.assert_array_equal(xc.s, 0.5 * (np.arange(8.0) + xc.b))


def test_xcal_single_image():
    xc = host.XCal([], [0.3])
    assert xc.a.tolist() == xc.b.tolist() == xc.s.tolist() == [0.0]
    np.testing.assert_array_equal(xc.keys([[0.0, 5.0], [-1.0, 0.3]]), np.full((2, 2), 0.3))


def test_xcal_matches_reference():
    rng = np.random.default_rng(21)
    for _ in range(20):
        E = int(rng.integers(2, 10))
        P = np.cumsum(rng.uniform(0.01, 0.2, E))
        m = np.arange(1.0, E) + rng.uniform(-0.6, 0.6, E - 1)
        xc, want = host.XCal(m, P), ref.XCalRef(m, P)
        kfl = rng.uniform(P[0] - 0.1, P[-1] + 0.1, (50, 3))
        np.testing.assert_array_equal(xc.keys(kfl), want.keys(kfl))
        lv = rng.uniform(-1, E, (5, 4))
        np.testing.assert_array_equal(xc.par(lv), want.par(lv))
        np.testing.assert_array_equal(xc.lev(kfl), want.lev(kfl))
        assert xc.lev(kfl).shape == kfl.shape


def test_xcal_identity_relation_gives_both_eyes_the_mean_level_key():
    xc = host.XCal(np.arange(1.0, 8.0), P8)
    kfl = np.array([[0.0, 0.2], [0.1, 0.7], [0.35, 0.35]])
    out = xc.keys(kfl)
    np.testing.assert_array_equal(out[:, 0], out[:, 1])
    np.testing.assert_allclose(out[:, 0], xc.par(0.5 * (xc.lev(kfl[:, 0]) + xc.lev(kfl[:, 1]))), atol=1e-12)


def test_xcal_depends_only_on_mean_level_and_stays_in_range():
    xc = host.XCal([1.5, 1.8, 3.5, 3.9, 5.2, 6.0, 6.1], P8)
    a = xc.keys([[P8[1], P8[5]], [P8[3], P8[3]], [-5.0, 9.0]])  # mean levels 3, 3, 3.5
    np.testing.assert_array_equal(a[0], a[1])
    out = xc.keys(np.random.default_rng(0).uniform(-2, 2, (100, 2)))
    assert out.min() >= P8[0] and out.max() <= P8[-1]
    assert xc.lev([-1.0, 5.0]).tolist() == [0.0, 7.0]


def test_xcal_flat_step_drops_that_knot_only():
    # m[2] = m[1] - 1: s does not rise at level 3, which the inversion skips.
    m = np.array([1.0, 3.0, 2.0, 4.0, 5.0, 6.0, 7.0])
    xc, want = host.XCal(m, P8), ref.XCalRef(m, P8)
    s = xc.s
    assert s[3] == s[2]
    kfl = np.stack([np.linspace(0, 0.7, 41)] * 2, axis=1)
    np.testing.assert_array_equal(xc.keys(kfl), want.keys(kfl))


def test_xcal_interpolation_follows_numpy_on_unordered_keys():
    # Keys that do not ascend have no meaningful level, but the search still
    # walks them as numpy's does.
    rng = np.random.default_rng(8)
    for E in (3, 5, 12, 40):
        P = rng.normal(size=E)
        xc = host.XCal(np.arange(1.0, E), P)
        x = np.concatenate([rng.normal(size=500), P, [np.nan, np.inf, -np.inf]])
        np.testing.assert_array_equal(xc.lev(x), np.interp(x, P, np.arange(E, dtype=np.float64)))


@pytest.mark.parametrize("kfl", [np.zeros(4), np.zeros((4, 1))])
def test_xcal_keys_needs_two_columns(kfl):
    with pytest.raises(IndexError):
        host.XCal(np.arange(1.0, 8.0), P8).keys(kfl)
