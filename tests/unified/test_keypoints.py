"""Rotation matrices, driving keypoints, the stitching network and the pose hand-off."""

import sys
import types

import numpy as np
import pytest

import composition_refs as ref
from fixtures import unified_pack as up
from unified_helpers import host_module, make_pack

host = host_module()


@pytest.fixture(scope="module")
def avatar(tmp_path_factory):
    d = tmp_path_factory.mktemp("avatar")
    pk = make_pack(d / "pack")
    idn = host.Identity(str(up.write_identity(d / "id.npz", src_hw=16)), None)
    return pk, idn


def rows(T, seed=0):
    rng = np.random.default_rng(seed)
    m = rng.standard_normal((T, 69)) * 0.05
    m[:, 63:66] = rng.standard_normal((T, 3)) * 0.3
    return m


def zero_stitch(mp, pk):
    """A stitching stack whose one layer outputs zeros: compose then shows the raw keypoints."""
    mp.setattr(pk, "stw", [(np.zeros((65, 126), np.float32), np.zeros(65, np.float32))])


# ------------------------------------------------------------- rotations

def cross(w):
    x, y, z = w
    return np.array([[0, -z, y], [z, 0, -x], [-y, x, 0]], np.float64)


def test_rotation_special_cases():
    np.testing.assert_array_equal(host.rotvec_to_rotmat([0, 0, 0]), np.eye(3)[None])
    w = np.array([3e-9, -4e-9, 0.0])                           # norm 5e-9: the series branch
    K = cross(w)
    np.testing.assert_array_equal(host.rotvec_to_rotmat(w)[0], np.eye(3) + K + (K @ K) * 0.5)
    R = host.rotvec_to_rotmat((0, 0, np.pi / 2))[0]
    np.testing.assert_allclose(R, [[0, -1, 0], [1, 0, 0], [0, 0, 1]], atol=1e-15)
    np.testing.assert_allclose(np.array([1.0, 0, 0]) @ R, [0, -1, 0], atol=1e-15)


@pytest.mark.parametrize("shape", [(7, 3), (21,), (2, 2, 3)])
def test_rotation_matches_rodrigues(shape):
    w = np.random.default_rng(1).standard_normal(shape) * 2
    w.reshape(-1)[:3] = [1e-8, 0, 0]                            # exactly at the branch: exact formula
    got = host.rotvec_to_rotmat(w.tolist() if w.ndim == 1 else w.astype(np.float32))
    assert got.dtype == np.float64 and got.shape == (w.size // 3, 3, 3)
    want = ref.rotvec_ref(np.asarray(w.tolist() if w.ndim == 1 else w.astype(np.float32), np.float64))
    np.testing.assert_allclose(got, want, rtol=1e-14, atol=1e-15)
    np.testing.assert_allclose(got @ got.transpose(0, 2, 1), np.broadcast_to(np.eye(3), got.shape), atol=1e-13)


def test_rotation_needs_whole_vectors():
    with pytest.raises(ValueError):
        host.rotvec_to_rotmat([1.0, 2.0, 3.0, 4.0])


# ------------------------------------------------------------- compose

def compose_ref(pk, src, m, driven=None, eye_dims=None):
    driven = pk.DRIVEN if driven is None else driven
    eye_dims = pk.EYE_DIMS if eye_dims is None else eye_dims
    xd = ref.raw_driving_ref(driven, eye_dims, src, m)
    xs = np.stack([src["x_s"]] * len(m))
    return ref.stitch_ref(pk.stw, xs, xd)


@pytest.mark.parametrize("T", [1, 6])
def test_compose_matches_the_reference(avatar, T):
    pk, idn = avatar
    m = rows(T)
    got = host.compose(pk, idn.src, m)
    assert got.dtype == np.float32 and got.shape == (T, 21, 3)
    np.testing.assert_allclose(got, compose_ref(pk, idn.src, m), rtol=1e-5, atol=1e-6)
    scalars = {**idn.src, "scale": np.float32(idn.src["scale"]), "t": list(idn.src["t"])}
    np.testing.assert_array_equal(host.compose(pk, scalars, m.tolist()), got)


def test_zero_rows_give_the_identity_keypoints_on_every_frame(avatar, monkeypatch):
    pk, idn = avatar
    zero_stitch(monkeypatch, pk)
    src = idn.src
    got = host.compose(pk, src, np.zeros((4, 69)))
    want = src["scale"] * (src["kp_c"] @ src["R"] + src["exp"].reshape(21, 3)) + [src["t"][0], src["t"][1], 0]
    np.testing.assert_allclose(got, np.broadcast_to(want.astype(np.float32), (4, 21, 3)), rtol=1e-6, atol=1e-7)
    assert (got == got[:1]).all()


def test_column_in_both_lists_is_added_once(avatar, monkeypatch):
    pk, idn = avatar
    zero_stitch(monkeypatch, pk)
    monkeypatch.setattr(pk, "EYE_DIMS", np.array([5, 40, 41]))        # 5 is also in DRIVEN
    m = np.zeros((2, 69))
    m[:, 5] = 0.5
    got = host.compose(pk, idn.src, m)
    base = host.compose(pk, idn.src, np.zeros((2, 69)))
    np.testing.assert_allclose(got[:, 1, 2] - base[:, 1, 2], idn.src["scale"] * 0.5, rtol=1e-5)
    np.testing.assert_allclose(got, compose_ref(pk, idn.src, m), rtol=1e-5, atol=1e-6)


def test_unread_columns_have_no_effect(avatar):
    pk, idn = avatar
    a = rows(3)
    b = a.copy()
    b[:, 66:69] += 5.0
    unread = [c for c in range(63) if c not in set(pk.DRIVEN) | set(pk.EYE_DIMS)]
    b[:, unread] -= 3.0
    np.testing.assert_array_equal(host.compose(pk, idn.src, a), host.compose(pk, idn.src, b))


def test_single_layer_stack_has_no_activation_and_ignores_outputs_after_65(avatar, monkeypatch):
    pk, idn = avatar
    rng = np.random.default_rng(4)
    w = (rng.standard_normal((70, 126)) * 0.1).astype(np.float32)
    b = (rng.standard_normal(70) * 0.1).astype(np.float32)
    m = rows(3)
    monkeypatch.setattr(pk, "stw", [(w, b)])
    wide = host.compose(pk, idn.src, m)
    monkeypatch.setattr(pk, "stw", [(w[:65].copy(), b[:65].copy())])
    narrow = host.compose(pk, idn.src, m)
    np.testing.assert_array_equal(wide, narrow)
    np.testing.assert_allclose(narrow, compose_ref(pk, idn.src, m), rtol=1e-5, atol=1e-6)
    raw = ref.raw_driving_ref(pk.DRIVEN, pk.EYE_DIMS, idn.src, m).astype(np.float32)
    assert ((narrow - raw) < -0.05).any()                     # negative corrections survive


def test_stitch_method(avatar):
    pk, idn = avatar
    assert "stitch" in vars(host.Pack)
    rng = np.random.default_rng(5)
    xd = rng.standard_normal((4, 21, 3)) * 0.1                 # float64 in, float32 out
    xs = np.stack([idn.src["x_s"].reshape(63)] * 4)            # any shape with frames first
    got = pk.stitch(xs, xd)
    assert got.dtype == np.float32 and got.shape == (4, 21, 3)
    np.testing.assert_allclose(got, ref.stitch_ref(pk.stw, xs, xd), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("change, err", [
    (lambda pk, src, m: (pk, src, m[:0]), ValueError),                       # empty block
    (lambda pk, src, m: (pk, src, m[:, :65]), (ValueError, IndexError)),     # no rotation z
    (lambda pk, src, m: (pk, {**src, "exp": src["exp"][:62]}, m), ValueError),
    (lambda pk, src, m: (pk, {k: v for k, v in src.items() if k != "R"}, m), KeyError),
])
def test_compose_errors(avatar, change, err):
    pk, idn = avatar
    with pytest.raises(err):
        host.compose(*change(pk, dict(idn.src), rows(2)))


def test_layers_that_do_not_chain_fail(avatar, monkeypatch):
    pk, idn = avatar
    monkeypatch.setattr(pk, "stw", [(np.zeros((16, 126), np.float32), np.zeros(16, np.float32)),
                                    (np.zeros((65, 15), np.float32), np.zeros(65, np.float32))])
    with pytest.raises(ValueError):
        host.compose(pk, idn.src, rows(2))
    monkeypatch.setattr(pk, "stw", [(np.zeros((64, 126), np.float32), np.zeros(64, np.float32))])
    with pytest.raises(ValueError):
        host.compose(pk, idn.src, rows(2))


# ------------------------------------------------------------- pose hand-off

def test_pose_track_hands_head_only_keypoints_to_pose_T(avatar, monkeypatch):
    pk, idn = avatar
    calls = []
    result = object()
    fake = types.ModuleType("orvane._p2u.fullbody")
    fake.pose_T = lambda *a, **k: calls.append((a, k)) or result
    monkeypatch.setitem(sys.modules, "orvane._p2u.fullbody", fake)
    m = rows(3)
    assert host.pose_track(pk, idn, m) is result
    (args, kwargs), = calls
    assert kwargs == {} and len(args) == 2 and args[0] is idn.src["x_s"]
    rig = np.zeros((3, 69))
    rig[:, 63:66] = m[:, 63:66]
    np.testing.assert_array_equal(args[1], host.compose(pk, idn.src, rig))
    other = m.copy()
    other[:, :63] += 1.0
    other[:, 66:] -= 2.0
    host.pose_track(pk, idn, other.tolist())
    np.testing.assert_array_equal(calls[1][0][1], args[1])


def test_pose_track_import_failures(avatar, monkeypatch):
    pk, idn = avatar
    monkeypatch.setitem(sys.modules, "orvane._p2u.fullbody", types.ModuleType("orvane._p2u.fullbody"))
    with pytest.raises(ImportError, match="pose_T"):
        host.pose_track(pk, idn, np.zeros((1, 10)))           # before the rows are looked at
    monkeypatch.setitem(sys.modules, "orvane._p2u.fullbody", None)
    with pytest.raises(ImportError):
        host.pose_track(pk, idn, rows(1))


def test_stand_in_pose_T_recovers_a_rigid_motion(avatar):
    pk, idn = avatar
    assert host.pose_track(pk, idn, rows(2)).shape == (2, 4, 4)
    from orvane._p2u.fullbody import pose_T
    x_s = idn.src["x_s"].astype(np.float64)
    R = ref.rotvec_ref([0.1, -0.2, 0.3])[0]
    xd = (1.3 * x_s @ R.T + [0.1, 0.2, -0.3])[None]
    T = pose_T(x_s, xd)[0]
    np.testing.assert_allclose(T[:3, :3], 1.3 * R, atol=1e-9)
    np.testing.assert_allclose(T[:3, 3], [0.1, 0.2, -0.3], atol=1e-9)
