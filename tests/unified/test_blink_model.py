"""The stream blink and eyelid models E3COpen and E3XBOpen against the numpy
models of tests/fixtures/blink_reference.py, with the same generators and seeds."""
from types import SimpleNamespace

import numpy as np
import pytest

from fixtures import blink_reference as ref
from orvane._p2u import host

ROT = list(ref.ROT)


class Setup(SimpleNamespace):
    def models(self, **kw):
        """(native, reference) built from the same inputs; kw overrides."""
        a = dict(shift=self.shift, ehyst=self.ehyst, keep_onsets=self.keep_onsets)
        a.update(kw)
        xc = a.pop("xc", self.xc)
        emap_native = self.emap_native if self.emap_native is not None else host.EyeMap(self.e_img, self.P)
        emap_ref = self.emap_ref if self.emap_ref is not None else ref.EyeMapRef(self.e_img, self.P)
        nat_args = (self.g, emap_native, self.P, self.d, self.c, self.seed, a["shift"],
                    ref.AR2NoiseRef(self.g.res, 99), a["ehyst"], a["keep_onsets"])
        ref_args = (self.g, emap_ref, self.P, self.d, self.c, self.seed, a["shift"],
                    ref.AR2NoiseRef(self.g.res, 99), a["ehyst"], a["keep_onsets"])
        if xc is None:
            return host.E3COpen(*nat_args), ref.E3COpenRef(*ref_args)
        m = xc
        return host.E3XBOpen(*nat_args, xc=host.XCal(m, self.P)), ref.E3XBOpenRef(*ref_args, xc=ref.XCalRef(m, self.P))


def setup(data_seed=7, *, E=6, shift=0.0, ehyst=0.95, keep_onsets=64, seed=1234, xc=None, **fit_kw):
    rng = np.random.default_rng(data_seed)
    g = ref.make_fit(rng, **fit_kw)
    e_img, P = ref.make_eye_bank(rng, E)
    d, c = ref.make_eyelid(rng, P)
    EYE4 = rng.choice(np.setdiff1d(np.arange(69), ROT), 12, replace=False).astype(np.int64)
    if xc == "auto":
        xc = np.arange(1.0, E) + rng.uniform(-0.5, 0.5, E - 1)
    return Setup(g=g, e_img=e_img, P=P, d=d, c=c, EYE4=EYE4, shift=shift, ehyst=ehyst, keep_onsets=keep_onsets,
                 seed=seed, xc=xc, emap_native=None, emap_ref=None, K=fit_kw.get("K", 2), rng=rng)


def feed(models, s, T, fp_vector=False):
    rows = ref.motion_rows(s.rng, T)
    fp = s.rng.normal(size=T) if fp_vector else s.rng.normal(size=(T, s.K - 1))
    fe = s.rng.normal(size=T)
    for m in models:
        m.add(rows, fp, fe)
    return rows


def assert_same_release(got, want):
    if want is None:
        assert got is None
        return
    rows, a, b = got
    assert rows.dtype == np.float32 and rows.shape == want[0].shape
    assert a.dtype == np.int64 and b.dtype == np.int64
    np.testing.assert_array_equal(rows, want[0])
    np.testing.assert_array_equal(a, want[1])
    np.testing.assert_array_equal(b, want[2])


STATE = ("on", "n_on", "last", "th", "fb", "cb", "n", "done", "prev", "amin", "NX")


def assert_same_state(nat, want):
    for name in STATE:
        assert getattr(nat, name) == getattr(want, name), name
    for name in ("f", "cs", "cs_last", "pend", "pool_f", "pool_s"):
        got, exp = getattr(nat, name), getattr(want, name)
        if exp is None:
            assert got is None, name
        else:
            np.testing.assert_array_equal(got, exp, err_msg=name)
    assert nat.rng.bit_generator.state == want.rng.bit_generator.state


# ---- whole streams against the reference --------------------------------------------

STREAMS = {
    "small blocks": [(5, True), (1, True), (17, False), (9, True), (0, True), (40, True), (3, True)],
    "one block": [(120, True), (0, True)],
    "pop every other": [(8, False), (8, True)] * 12,
}


@pytest.mark.parametrize("stream", STREAMS)
@pytest.mark.parametrize(
    "kw",
    [
        dict(),
        dict(K=3, q=None, REF=1),
        dict(K=2, aw=((-40, -2), (-3, 4), (0, 12)), ehyst=1.0, b=-1.0),  # windows past n are cut there
        dict(K=2, k=7, q=0.9, m=0, u=0.25, seed=-1),
        dict(xc="auto"),
        dict(xc="auto", K=3, REF=2, ehyst=0.8, b=-1.5),
    ],
    ids=["base", "no-flutter-draw", "forward-windows", "few-profiles", "cross", "cross-2"],
)
def test_stream_matches_reference(stream, kw):
    s = setup(**kw)
    nat, want = s.models()
    for T, do_pop in STREAMS[stream]:
        if T:
            feed((nat, want), s, T, fp_vector=s.K == 2)
        if do_pop:
            assert_same_release(nat.pop(s.EYE4), want.pop(s.EYE4))
    assert want.n_on > 2  # the streams do blink
    assert_same_state(nat, want)


def test_grouping_does_not_matter_when_windows_end_by_the_next_frame():
    s = setup(aw=((-25, 0), (-6, 1), (-1, 1)), b=-1.0)
    a, _ = s.models()
    b, _ = s.models()
    rows = ref.motion_rows(s.rng, 90)
    fp, fe = s.rng.normal(size=90), s.rng.normal(size=90)
    a.add(rows, fp, fe)
    whole = a.pop(s.EYE4)
    parts, i = [], 0
    for T in (1, 4, 0, 30, 2, 53):
        b.add(rows[i:i + T], fp[i:i + T], fe[i:i + T])
        i += T
        if T % 2 == 0:
            parts.append(b.pop(s.EYE4))
    parts.append(b.pop(s.EYE4))
    parts = [p for p in parts if p is not None]
    for k in range(3):
        np.testing.assert_array_equal(whole[k], np.concatenate([p[k] for p in parts]))
    assert a.on == b.on and a.n_on > 0


def test_long_stream_trims_prefix_sums_and_rebases_profile():
    s = setup(b=-0.5, REF=4)
    nat, want = s.models()
    for _ in range(14):
        feed((nat, want), s, 500, fp_vector=True)
        assert_same_release(nat.pop(s.EYE4), want.pop(s.EYE4))
        assert_same_state(nat, want)
    assert nat.cb > 0 and nat.fb > 0
    assert len(nat.on) == 64 and nat.n_on > 64


# ---- prefix sums, profile buffer, draws ------------------------------------------------

def test_prefix_sums_trim_past_2048_rows_only():
    # amin = -25: after a run, lo_keep = n - 26.
    s = setup(aw=((-25, 0),), shift=-1000.0)
    nat, _ = s.models()
    feed((nat,), s, 2074, fp_vector=True)
    nat._hazard()
    assert nat.cb == 0 and nat.cs.shape == (2075, 2)  # lo_keep - cb = 2048: kept
    feed((nat,), s, 1, fp_vector=True)
    full = nat.cs.copy()
    nat._hazard()
    assert nat.cb == 2049 and nat.cs.shape == (27, 2)
    np.testing.assert_array_equal(nat.cs, full[2049:])


def test_prefix_sums_add_running_sums_to_the_carried_sum():
    s = setup(K=3)
    nat, want = s.models()
    for T in (3, 1, 6):
        feed((nat, want), s, T)
        np.testing.assert_array_equal(nat.cs, want.cs)
        np.testing.assert_array_equal(nat.cs_last, want.cs_last)
    assert nat.cs.shape == (11, 3) and (nat.cs[0] == 0).all()


def test_pop_before_any_add_changes_nothing():
    s = setup()
    nat, _ = s.models()
    state = nat.rng.bit_generator.state
    assert nat.pop(s.EYE4) is None
    assert (nat.th, nat.n, nat.done, nat.prev, nat.cs, nat.cs_last) == (0, 0, 0, None, None, None)
    assert nat.rng.bit_generator.state == state
    assert nat.f.shape == (nat.NX + 4096,) and nat.pend.shape == (0, 69)


def test_second_pop_without_add_is_none_and_keeps_cursor_and_choice():
    s = setup()
    nat, _ = s.models()
    feed((nat,), s, 10, fp_vector=True)
    assert nat.pop(s.EYE4) is not None
    done, prev = nat.done, nat.prev
    assert nat.pop(s.EYE4) is None
    assert (nat.done, nat.prev) == (done, prev) and done == 10


def _always(**kw):
    """A fit whose hazard is 1 on every evaluated frame (huge shift)."""
    return setup(shift=800.0, **kw)


@pytest.mark.parametrize(
    "kw",
    [
        dict(q=None),  # random, integers
        dict(q=0.5),  # random, random (flutter or not), integers
        dict(q=0.5, flut=np.zeros(24, bool)),  # no flutter profile: no second random
    ],
)
def test_draws_per_onset(kw):
    s = _always(REF=5, **kw)
    nat, want = s.models()
    feed((nat, want), s, 23, fp_vector=True)
    nat._hazard()
    want._hazard()
    assert nat.on == [0, 5, 10, 15, 20] == want.on
    # Replay the expected draws on a fresh generator: refractory frames draw nothing.
    g = np.random.default_rng(s.seed)
    for _ in nat.on:
        assert g.random() < 1.0
        pool = nat.pool_s
        if kw["q"] is not None and len(nat.pool_f):
            pool = nat.pool_f if g.random() < kw["q"] else nat.pool_s
        g.integers(len(pool))
    assert nat.rng.bit_generator.state == g.bit_generator.state == want.rng.bit_generator.state


def test_timing_slots_drive_the_hazard():
    # Only the slots "125 frames or more" (before and after the first blink)
    # carry weight: the logit is -1000 elsewhere (no blink, and no overflow
    # error) and +1000 there.
    s = setup(REF=6)
    g = s.g
    g.w, g.mu_x, g.sd_x, g.b = np.zeros(len(g.w)), np.zeros(len(g.w)), np.ones(len(g.w)), -1000.0
    g.w[12] = g.w[25] = 2000.0
    nat, _ = s.models()
    feed((nat,), s, 400, fp_vector=True)
    nat._hazard()
    assert nat.on == [125, 250, 375]


def test_refractory_frames_draw_nothing_and_tau_restarts():
    for REF, expect in ((1, list(range(6))), (0, list(range(6))), (-3, list(range(6))), (4, [0, 4])):
        s = _always(REF=REF, q=None)
        nat, want = s.models()
        feed((nat, want), s, 6, fp_vector=True)
        nat._hazard()
        want._hazard()
        assert nat.on == want.on == expect
        assert nat.rng.bit_generator.state == want.rng.bit_generator.state


def test_overlapping_blinks_keep_the_larger_value():
    s = _always(REF=3, q=None, L=1, NX=8)
    s.g.lib = np.array([[0.1, 0.5, 0.9, 0.2, 0.7, 0.3, 0.05, 0.0]])
    nat, _ = s.models()
    feed((nat,), s, 7, fp_vector=True)
    nat._hazard()
    assert nat.on == [0, 3, 6]
    lib = s.g.lib[0]
    want = np.zeros(14)
    for t in nat.on:
        want[t:t + 8] = np.maximum(want[t:t + 8], lib)
    np.testing.assert_array_equal(nat.f[:14], want)


@pytest.mark.parametrize("keep, expect", [(64, list(range(6, 70))), (0, list(range(70))), (3, [67, 68, 69])])
def test_onset_list_cap(keep, expect):
    s = _always(REF=1, q=None, keep_onsets=keep)
    nat, _ = s.models()
    feed((nat,), s, 70, fp_vector=True)
    nat._hazard()
    assert nat.on == expect and nat.n_on == 70 and nat.last == 69


def test_profile_buffer_rebases_at_the_release_cursor():
    s = _always(REF=4100, q=None, NX=12)
    nat, want = s.models()
    feed((nat, want), s, 4000, fp_vector=True)
    assert_same_release(nat.pop(s.EYE4), want.pop(s.EYE4))
    assert nat.fb == 0 and len(nat.f) == 12 + 4096
    feed((nat, want), s, 101, fp_vector=True)  # onset at 4100 reaches past the buffer
    assert_same_release(nat.pop(s.EYE4), want.pop(s.EYE4))
    assert nat.on == [0, 4100]
    assert nat.fb == 4000 and len(nat.f) == max(4100 + 12 - 4000 + 4096, 2 * (12 + 4096 - 4000))
    assert_same_state(nat, want)


def test_f_need_direct():
    s = setup()
    nat, want = s.models()
    for hi in (10, 4108, 4109, 9000):
        nat._f_need(hi)
        want._f_need(hi)
        assert (nat.fb, len(nat.f)) == (want.fb, len(want.f))


@pytest.mark.parametrize("seed, entropy", [(-1, 4294967295), (2**40 + 5, 5), (3.7, 3), (np.int64(12), 12)])
def test_seed_reduction(seed, entropy):
    s = setup(seed=seed)
    nat, _ = s.models()
    assert nat.rng.bit_generator.state == np.random.default_rng(entropy).bit_generator.state


def test_pools_nearest_rest_level():
    s = setup(k=5, L=12)
    nat, want = s.models()
    np.testing.assert_array_equal(nat.pool_f, want.pool_f)
    np.testing.assert_array_equal(nat.pool_s, want.pool_s)
    assert len(nat.pool_f) + len(nat.pool_s) == 5
    s = setup(k=150, L=12)
    nat, _ = s.models()
    assert sorted(np.concatenate([nat.pool_f, nat.pool_s]).tolist()) == list(range(12))


def test_very_negative_logit_means_no_blink():
    s = setup(shift=-1e6)
    nat, _ = s.models()
    feed((nat,), s, 50, fp_vector=True)
    assert nat.pop(s.EYE4) is not None
    assert nat.n_on == 0 and nat.th == 50
    g = np.random.default_rng(s.seed)
    g.random(50)
    assert nat.rng.bit_generator.state == g.bit_generator.state


def test_empty_pool_fails_after_spending_the_draws():
    s = _always(q=None, flut=np.ones(24, bool))  # every profile is a flutter one, and q is None
    nat, _ = s.models()
    feed((nat,), s, 3, fp_vector=True)
    with pytest.raises(ValueError):
        nat.pop(s.EYE4)
    assert nat.th == 1 and nat.n_on == 0 and nat.done == 0 and nat.pend.shape == (3, 69)


def test_feature_width_mismatch_fails_at_first_evaluated_frame():
    s = setup(K=2)
    nat, _ = s.models()
    nat.add(ref.motion_rows(s.rng, 4), s.rng.normal(size=(4, 2)), s.rng.normal(size=4))  # K = 3
    with pytest.raises(ValueError):
        nat._hazard()
    assert nat.th == 1


# ---- construction -----------------------------------------------------------------------------

def test_construction_fields():
    s = setup()
    P32 = s.P.astype(np.float32)
    nat = host.E3COpen(s.g, host.EyeMap(s.e_img, s.P), P32, s.d, s.c, 5, 0.25, ref.AR2NoiseRef(s.g.res, 1))
    assert nat.P.dtype == np.float64 and nat.ehyst == 0.95 and nat.keep_onsets == 64
    assert nat.g is s.g and nat.d is s.d and nat.c is s.c and nat.aw is s.g.aw and nat.shift == 0.25
    assert nat.B.shape == (3, 12) and nat.V.shape == (3, 12) and nat.amin == -25
    assert (nat.on, nat.last, nat.th, nat.cb, nat.fb, nat.prev) == ([], None, 0, 0, 0, None)
    P64 = s.P.copy()
    assert host.E3COpen(s.g, host.EyeMap(s.e_img, s.P), P64, s.d, s.c, 5, 0.0, None).P is P64
    nat.scratch = 1  # instances take attributes


@pytest.mark.parametrize(
    "change, exc",
    [
        (lambda g: setattr(g, "aw", []), ValueError),
        (lambda g: g.res.pop("V"), KeyError),
        (lambda g: setattr(g, "aw", [(1, 2, 3)]), ValueError),
        (lambda g: g.res.update(B=np.zeros((3, 11))), ValueError),
    ],
)
def test_construction_errors(change, exc):
    s = setup()
    change(s.g)
    with pytest.raises(exc):
        s.models()


def test_construction_refuses_eyelid_table_above_origin():
    s = setup()
    s.c = s.c + 0.01
    with pytest.raises(ValueError):
        s.models()


def test_emap_rest_needs_two_values():
    s = setup()
    s.emap_native = SimpleNamespace(rest=[0.1], key=None)
    s.emap_ref = ref.EyeMapRef(s.e_img, s.P)
    with pytest.raises(IndexError):
        s.models()


def test_add_refuses_malformed_blocks_without_changing_state():
    s = setup()
    nat, _ = s.models()
    feed((nat,), s, 4, fp_vector=True)
    before = (nat.n, nat.cs.copy(), nat.pend.copy())
    bad = [
        (np.zeros((3, 68)), np.zeros(3), np.zeros(3)),
        (np.zeros((3, 69)), np.zeros(2), np.zeros(3)),
        (np.zeros((3, 69)), np.zeros(3), np.zeros(4)),
        (np.zeros((3, 69)), np.zeros((3, 2)), np.zeros(3)),  # K changes
    ]
    for rows, fp, fe in bad:
        with pytest.raises(ValueError):
            nat.add(rows, fp, fe)
    nat.add(np.zeros((0, 69)), np.zeros(0), np.zeros(0))  # an empty block is ignored
    assert nat.n == before[0]
    np.testing.assert_array_equal(nat.cs, before[1])
    np.testing.assert_array_equal(nat.pend, before[2])


# ---- release: rows, eye columns, eye-bank choice ---------------------------------------------------

class KeyedEmap:
    """An eye map whose keys are the blink profile itself (left) and a second
    script (right), so that a library profile spells out the eye keys frame by frame."""

    def __init__(self, right=lambda f: f):
        self.rest = [0.0, 0.0]
        self.right = right

    def key(self, f):
        f = np.asarray(f, np.float64)
        return np.stack([f, self.right(f)], axis=1)


def scripted(keys_left, *, P=(0.0, 1.0, 2.0, 3.0), ehyst=0.95, right=lambda f: f, xc=None):
    """A model whose only blink starts at frame 0 with a profile equal to keys_left."""
    NX = len(keys_left)
    s = setup(shift=800.0, REF=10**6, q=None, L=1, NX=NX, ehyst=ehyst)
    s.g.lib = np.asarray([keys_left], np.float64)
    s.P = np.asarray(P, np.float64)
    s.emap_native = s.emap_ref = KeyedEmap(right)
    s.d, s.c = np.zeros((3, 12)), np.array([0.0, 1.0, 2.0])
    s.xc = xc
    nat, want = s.models()
    feed((nat, want), s, NX, fp_vector=True)
    return s, nat, want


@pytest.mark.parametrize(
    "keys, ehyst, expect",
    [
        ([0.5, 0.5], 0.95, [0, 0]),  # halfway with no previous choice: the lower index
        ([1.0, 1.51, 1.52], 0.95, [1, 1, 2]),  # 0.51 <= 0.49 / 0.95 holds, 0.52 > 0.48 / 0.95 does not
        ([2.4, 2.0], 0.95, [2, 2]),
        ([1.45, 2.0], 0.95, [1, 2]),  # best distance 0: the previous entry must tie at 0 to stay
        ([2.0, 1.5, 1.49], 1.0, [2, 2, 1]),  # ehyst 1: only an exact tie keeps the previous entry
        ([0.0, 0.6, 1.4, 2.5, 3.7, 0.2], 0.95, [0, 1, 1, 2, 3, 0]),
    ],
)
def test_eye_bank_choice_with_hysteresis(keys, ehyst, expect):
    s, nat, want = scripted(keys, ehyst=ehyst)
    got = nat.pop(s.EYE4)
    assert got[1].tolist() == expect == got[2].tolist()
    assert_same_release(got, want.pop(s.EYE4))
    assert nat.prev == (expect[-1], expect[-1])


def test_eyes_choose_independently_and_prev_carries_over():
    s, nat, want = scripted([0.0, 1.0, 2.0, 3.0], right=lambda f: 3.0 - f)
    got = nat.pop(s.EYE4)
    assert got[1].tolist() == [0, 1, 2, 3] and got[2].tolist() == [3, 2, 1, 0]
    assert nat.prev == (3, 0)
    assert_same_release(got, want.pop(s.EYE4))
    feed((nat, want), s, 2, fp_vector=True)  # profile 0 again: keys 0 / 3
    assert_same_release(nat.pop(s.EYE4), want.pop(s.EYE4))


def test_released_rows_are_copies_and_only_eye_columns_change():
    s = setup()
    nat, _ = s.models()
    rows = feed((nat,), s, 12, fp_vector=True)
    out, _, _ = nat.pop(s.EYE4)
    keep = out.copy()
    feed((nat,), s, 12, fp_vector=True)
    np.testing.assert_array_equal(out, keep)
    other = np.setdiff1d(np.arange(69), s.EYE4)
    np.testing.assert_array_equal(out[:, other], rows[:, other])
    assert not np.array_equal(out[:, s.EYE4], rows[:, s.EYE4])


def test_base_and_eyes_building_blocks():
    s = setup()
    nat, want = s.models()
    feed((nat, want), s, 9, fp_vector=True)
    got, exp = nat._base(), want._base()
    for a, b in zip(got[:3], exp[:3]):
        np.testing.assert_array_equal(a, b)
    assert got[3] == exp[3] == 9 and nat.pend.shape == (0, 69) and nat.done == 0
    keys = s.rng.uniform(-0.2, 1.2, (9, 2))
    out_n, out_r = got[0].copy(), exp[0].copy()
    nat._eyes(out_n, got[1], keys, s.EYE4)
    want._eyes(out_r, exp[1], keys, s.EYE4)
    np.testing.assert_array_equal(out_n, out_r)
    # Negative columns count from the end, as numpy indexing does.
    out_neg = got[0].copy()
    nat._eyes(out_neg, got[1], keys, s.EYE4 - 69)
    np.testing.assert_array_equal(out_neg, out_n)
    with pytest.raises(TypeError):  # written in place: a converted copy would lose the writes
        nat._eyes(got[0].astype(np.float64), got[1], keys, s.EYE4)
    for bad in (s.EYE4[:11], np.append(s.EYE4[:11], 69)):
        with pytest.raises((ValueError, IndexError)):
            nat._eyes(got[0].copy(), got[1], keys, bad)


def test_failed_release_leaves_the_queue_for_the_next_pop():
    class Flaky(KeyedEmap):
        fail = True

        def key(self, f):
            if Flaky.fail:
                Flaky.fail = False
                raise RuntimeError("eye map down")
            return super().key(f)

    s, nat, want = scripted([0.2, 1.7, 2.9])
    s.emap_native = Flaky()
    nat, _ = s.models()
    feed((nat,), s, 3, fp_vector=True)
    with pytest.raises(RuntimeError, match="eye map down"):
        nat.pop(s.EYE4)
    assert nat.done == 0 and nat.pend.shape == (3, 69) and nat.prev is None
    rows, sL, _ = nat.pop(s.EYE4)
    assert rows.shape == (3, 69) and sL.tolist() == [0, 2, 3] and nat.done == 3


# ---- cross-eye variant ----------------------------------------------------------------------------------

def test_cross_model_is_a_subclass_with_keyword_only_calibration():
    s = setup()
    assert issubclass(host.E3XBOpen, host.E3COpen)
    emap = host.EyeMap(s.e_img, s.P)
    args = (s.g, emap, s.P, s.d, s.c, 1, 0.0, ref.AR2NoiseRef(s.g.res, 1))
    xc = host.XCal(np.arange(1.0, len(s.P)), s.P)
    with pytest.raises(TypeError):
        host.E3XBOpen(*args)
    with pytest.raises(TypeError):
        host.E3XBOpen(*args, 0.95, 64, xc)
    m = host.E3XBOpen(*args, ehyst=0.9, xc=xc)
    assert isinstance(m, host.E3COpen) and m.xc is xc and m.ehyst == 0.9


class ScriptedCal:
    """A calibration whose levels are the keys themselves and whose calibrated
    keys are a constant, to tell which of the two feeds what."""

    def keys(self, kfl):
        return np.full((len(kfl), 2), 0.5)

    def lev(self, p):
        return np.asarray(p, np.float64)


@pytest.mark.parametrize(
    "left, right, expect",
    [
        ([1.0, 2.0], [2.0, 1.0], [1, 1]),  # mean level exactly 1.5 with no previous: the lower
        ([0.0, 3.0, 3.0], [0.0, 3.0, 3.0], [0, 3, 3]),  # the ends of the range
        ([1.0, 1.51, 1.52], [1.0, 1.51, 1.52], [1, 1, 2]),  # 0.51 survives, 0.52 gives way
        ([2.2, 0.6], [0.2, 0.6], [1, 1]),  # 1.2, then 0.6: the previous index holds at 0.4
    ],
)
def test_cross_shared_index_from_raw_levels(left, right, expect):
    s = setup(shift=800.0, REF=10**6, q=None, L=1, NX=len(left))
    s.g.lib = np.asarray([left], np.float64)
    mapping = dict(zip(left, right))
    emap = KeyedEmap(lambda f: np.array([mapping.get(v, 0.0) for v in f]))
    P = np.array([0.0, 1.0, 2.0, 3.0])
    d, c = s.rng.normal(size=(3, 12)), np.array([0.0, 1.0, 2.0])
    model = host.E3XBOpen(s.g, emap, P, d, c, s.seed, 800.0, ref.AR2NoiseRef(s.g.res, 99), xc=ScriptedCal())
    rows = feed((model,), s, len(left), fp_vector=True)
    out, sel, other = model.pop(s.EYE4)
    assert sel.dtype == np.int64 and sel.tolist() == expect and other.tolist() == expect
    other[0] = 99
    assert sel[0] == expect[0]  # two separate arrays
    assert model.prev == (expect[-1], expect[-1])
    # The eye columns come from the calibrated keys (all 0.5), not from the raw ones.
    pose = rows[:, ROT].astype(np.float64)
    noise = ref.AR2NoiseRef(s.g.res, 99).rows(0, len(left))
    Rr = ref.ordered_matmul(pose, np.asarray(s.g.res["B"])) + ref.ordered_matmul(noise, np.asarray(s.g.res["V"]))
    delta = ref.path_delta(np.full(len(left), 0.5), d, c, s.g.u)
    np.testing.assert_array_equal(out[:, s.EYE4], (Rr + np.concatenate([delta[:, :6], delta[:, 6:12]], 1)).astype(np.float32))


# ---- with the module's own blink-model fit, eye noise and the pack fixture's arrays --------------------

@pytest.mark.parametrize("cross", [False, True])
def test_with_pack_fit_and_ar2_noise(cross):
    from fixtures import unified_pack as up

    g = host.E3Params(up.default_e3fit(2), "eo")
    arrays, idm = up.default_pack_arrays(), up.default_identity_members()
    P, d, c, EYE4 = arrays["P"], arrays["d"], arrays["c"], arrays["EYE4"]
    e_img, m = idm["e_img"], idm["xcal_m"]

    def build(cls, emap, noise, **kw):
        return cls(g, emap, P, d, c, 77, 1.5, noise, **kw)

    if cross:
        nat = build(host.E3XBOpen, host.EyeMap(e_img, P), host.AR2Noise(g.res, 5), xc=host.XCal(m, P))
        want = build(ref.E3XBOpenRef, ref.EyeMapRef(e_img, P), ref.AR2NoiseRef(g.res, 5), xc=ref.XCalRef(m, P))
    else:
        nat = build(host.E3COpen, host.EyeMap(e_img, P), host.AR2Noise(g.res, 5))
        want = build(ref.E3COpenRef, ref.EyeMapRef(e_img, P), ref.AR2NoiseRef(g.res, 5))
    rng = np.random.default_rng(3)
    for T in (25, 1, 50, 24, 100, 0, 60):
        rows, fp, fe = ref.motion_rows(rng, T), rng.normal(size=T), rng.normal(size=T)
        nat.add(rows, fp, fe)
        want.add(rows, fp, fe)
        assert_same_release(nat.pop(EYE4), want.pop(EYE4))
    assert want.n_on >= 3
    assert_same_state(nat, want)


@pytest.mark.parametrize("cross", [False, True])
def test_built_from_pack_and_identity_as_the_engine_does(tmp_path, cross):
    from fixtures import unified_pack as up

    pk = host.Pack(str(up.write_pack(tmp_path / "pack")))
    idn = host.Identity(str(up.write_identity(tmp_path / "id.npz", src_hw=4)), None)
    args = (pk.e3, host.EyeMap(idn.e_img, pk.P), pk.P, pk.d, pk.c, 2024, idn.shift + 2.0, host.AR2Noise(pk.e3.res, 8))
    rargs = (pk.e3, ref.EyeMapRef(idn.e_img, pk.P), pk.P, pk.d, pk.c, 2024, idn.shift + 2.0,
             ref.AR2NoiseRef(pk.e3.res, 8))
    if cross:
        nat = host.E3XBOpen(*args, xc=host.XCal(idn.xcal_m, pk.P))
        want = ref.E3XBOpenRef(*rargs, xc=ref.XCalRef(idn.xcal_m, pk.P))
    else:
        nat, want = host.E3COpen(*args), ref.E3COpenRef(*rargs)
    rng = np.random.default_rng(4)
    seen = set()
    for _ in range(8):
        T = 32
        rows, fp, fe = ref.motion_rows(rng, T), rng.normal(size=T), rng.normal(size=T)
        nat.add(rows, fp, fe)
        want.add(rows, fp, fe)
        got = nat.pop(pk.EYE4)
        assert_same_release(got, want.pop(pk.EYE4))
        seen.update(got[1].tolist())
    assert want.n_on >= 3 and len(seen) >= 2  # blinks reach other eye-bank entries
