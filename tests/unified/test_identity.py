"""Identity archive loading and the cone planes."""

import gc

import numpy as np
import pytest

from fixtures import unified_pack as up
from fixtures.unified_refs import cone_reference as cone_ref
from unified_helpers import host  # noqa: F401  (fixture)


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    return up.write_identity(tmp_path_factory.mktemp("id") / "id.npz", src_hw=24)


R_KEYS = ["g_src", "g_f32", "g_f128", "x_s_t", "b_rgb", "b_mask", "b_x", "b_f32", "e_rgb",
          "e_mL", "e_mR", "e_x"]


def test_members_and_conversions(host, archive):
    m = up.load_npz(archive)
    doc = object()
    idn = host.Identity(str(archive), doc)
    assert idn.doc is doc
    assert list(idn.src) == ["kp_c", "R", "exp", "t", "scale", "x_s"]
    for k, name in [("kp_c", "src_kp_c"), ("R", "src_R"), ("exp", "src_exp"), ("t", "src_t")]:
        assert idn.src[k].dtype == np.float64
        np.testing.assert_array_equal(idn.src[k], m[name])
    assert type(idn.src["scale"]) is float and idn.src["scale"] == 1.5
    assert idn.src["x_s"].dtype == np.float32 and idn.src["x_s"].flags.c_contiguous
    for name in ("idv", "pose", "e_img", "xcal_m", "bank_key", "bank_sd", "bank_proj", "bank_mu"):
        got = getattr(idn, name)
        assert got.dtype == np.float64, name
        np.testing.assert_array_equal(got, m[name])
    assert type(idn.shift) is float and idn.shift == -0.5
    assert idn.roi_m.dtype == idn.roi_e.dtype == np.float32
    np.testing.assert_array_equal(idn.roi_m, m["bank_roi"])
    np.testing.assert_array_equal(idn.roi_e, m["eb_roi"])
    assert list(idn.r) == R_KEYS
    for k in R_KEYS:
        assert idn.r[k].dtype == np.float32 and idn.r[k].flags.c_contiguous
        np.testing.assert_array_equal(idn.r[k], m[k])
    assert idn.planes.shape == (1, 12, 24, 24) and idn.planes.flags.c_contiguous
    np.testing.assert_array_equal(idn.planes, cone_ref(m["g_src"]))
    assert idn.r is idn.r and idn.src is idn.src     # built once, shared by readers


def test_open_file_and_arrays_outlive_the_identity(host, archive):
    with open(archive, "rb") as fh:
        idn = host.Identity(fh, None)
    planes, src = idn.planes, idn.r["g_src"]
    want = planes.copy()
    del idn
    gc.collect()
    np.testing.assert_array_equal(planes, want)
    np.testing.assert_array_equal(planes[:, :3], src)


@pytest.mark.parametrize("opts, none", [
    (dict(xcal_m=None), {"xcal_m"}),
    (dict(bank_proj=None), {"bank_proj"}),
    (dict(bank_mu=None), {"bank_mu"}),
    (dict(bank_proj=None, bank_mu=None, xcal_m=np.zeros((0, 3))), {"bank_proj", "bank_mu", "xcal_m"}),
])
def test_empty_optional_arrays_load_as_none(host, tmp_path, opts, none):
    idn = host.Identity(up.write_identity(tmp_path / "i.npz", src_hw=4, **opts), None)
    for name in ("xcal_m", "bank_proj", "bank_mu"):
        assert (getattr(idn, name) is None) == (name in none), name


@pytest.mark.parametrize("drop, first", [
    (["bank_proj"], "bank_proj"),
    (["e_x", "src_t"], "src_t"),          # the first in reading order is reported
    (["g_src", "xcal_m"], "xcal_m"),
    (["eb_roi", "b_mask"], "eb_roi"),
])
def test_missing_member(host, tmp_path, drop, first):
    path = up.write_identity(tmp_path / "i.npz", src_hw=4, members={k: up.DROP for k in drop})
    with pytest.raises(KeyError) as e:
        host.Identity(path, None)
    assert e.value.args == (first,)


@pytest.mark.parametrize("scale", [np.float64(2.25), np.array([2.25]), np.array([[2.25]], np.float16),
                                   np.array([9], np.int32)])
def test_single_values_of_any_shape(host, tmp_path, scale):
    idn = host.Identity(up.write_identity(tmp_path / "i.npz", src_hw=4, src_scale=scale), None)
    assert idn.src["scale"] == float(np.asarray(scale).reshape(-1)[0])


@pytest.mark.parametrize("name, value", [("src_scale", np.array([1.0, 2.0])),
                                         ("shift", np.zeros((1, 2))), ("shift", np.zeros(0))])
def test_single_values_with_other_counts_fail(host, tmp_path, name, value):
    with pytest.raises(TypeError):
        host.Identity(up.write_identity(tmp_path / "i.npz", src_hw=4, members={name: value}), None)


def test_other_stored_types_are_converted(host, tmp_path):
    members = {"src_x_s": np.asfortranarray(np.arange(63.0).reshape(21, 3)),
               "idv": np.arange(126, dtype=np.float16), "pose": np.array([1, 2, 3], np.int16),
               "g_f32": np.asfortranarray(np.ones((1, 8, 16, 16))),
               "bank_roi": np.array([1, 2, 3, 4], np.uint8), "extra": np.array(["text"])}
    idn = host.Identity(up.write_identity(tmp_path / "i.npz", src_hw=4, members=members), None)
    assert idn.src["x_s"].dtype == np.float32 and idn.src["x_s"].flags.c_contiguous
    np.testing.assert_array_equal(idn.src["x_s"], np.arange(63.0).reshape(21, 3))
    np.testing.assert_array_equal(idn.idv, np.arange(126, dtype=np.float16).astype(np.float64))
    np.testing.assert_array_equal(idn.pose, [1.0, 2.0, 3.0])
    assert idn.r["g_f32"].flags.c_contiguous and idn.r["g_f32"].dtype == np.float32
    np.testing.assert_array_equal(idn.roi_m, [1, 2, 3, 4])


def test_unreadable_archives(host, tmp_path):
    bad = tmp_path / "bad.npz"
    bad.write_bytes(b"not an archive")
    with pytest.raises(Exception):
        host.Identity(str(bad), None)
    with pytest.raises(FileNotFoundError):
        host.Identity(str(tmp_path / "missing.npz"), None)
    pickled = up.write_identity(tmp_path / "p.npz", src_hw=4,
                                members={"extra": np.array([{"x": 1}], dtype=object)})
    with pytest.raises(ValueError):
        host.Identity(pickled, None)


def test_source_that_is_not_four_dimensional(host, tmp_path):
    path = up.write_identity(tmp_path / "i.npz", members={"g_src": np.zeros((3, 8, 8), np.float32)})
    with pytest.raises(ValueError):
        host.Identity(path, None)


# ------------------------------------------------------------------------ cone

def test_cone_matches_the_numpy_reference(host):
    rng = np.random.default_rng(5)
    for shape in [(1, 3, 17, 23), (2, 1, 5, 4), (1, 2, 1, 9), (1, 1, 6, 1)]:
        P = (rng.standard_normal(shape) * 3).astype(np.float32)
        got = host.cone(P)
        assert got.dtype == np.float32 and got.flags.c_contiguous
        assert got.shape == (shape[0], 4 * shape[1], shape[2], shape[3])
        np.testing.assert_array_equal(got, cone_ref(P))


@pytest.mark.parametrize("P", [
    np.random.default_rng(1).standard_normal((1, 3, 7, 9)),                # float64 arithmetic
    np.random.default_rng(2).integers(-50, 50, (1, 2, 5, 6)),              # integers
    (np.random.default_rng(3).standard_normal((1, 2, 6, 5)) * 100).astype(np.float16),
    np.random.default_rng(4).standard_normal((1, 3, 8, 8)).astype(np.float32)[:, :, ::2, ::-1],
    [[[[1.0, 2.0], [3.0, 5.0]]]],                                           # nested lists
])
def test_cone_of_other_inputs(host, P):
    np.testing.assert_array_equal(host.cone(P), cone_ref(P))


def test_cone_examples(host):
    const = np.full((1, 3, 5, 6), 0.7, np.float32)
    out = host.cone(const)
    assert not out[:, 3:].any()
    np.testing.assert_array_equal(out[:, :3], const)
    assert not host.cone(np.full((1, 3, 1, 1), 4.0, np.float32))[:, 3:].any()

    imp = np.zeros((1, 1, 7, 7), np.float32)
    imp[0, 0, 3, 3] = 1.0
    out = host.cone(imp)[0]
    np.testing.assert_array_equal(out[1, 3, 2:5], [1, -2, 1])
    np.testing.assert_array_equal(out[2, 2:5, 3], [1, -2, 1])
    np.testing.assert_array_equal(out[3, 2:5, 2:5], [[1, -2, 1], [-2, 4, -2], [1, -2, 1]])
    assert np.count_nonzero(out[1]) == 3 and np.count_nonzero(out[3]) == 9

    row = np.array([[[[1.0, 4.0, 9.0, 16.0]]]], np.float32)
    d2x = host.cone(row)[0, 1, 0]
    np.testing.assert_array_equal(d2x, [4 - 1, 2, 2, 9 - 16])


def test_cone_needs_four_axes(host):
    for bad in (np.zeros((3, 4, 4)), np.zeros((1, 1, 3, 4, 4)), np.float32(1.0)):
        with pytest.raises(ValueError):
            host.cone(bad)
