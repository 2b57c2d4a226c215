"""Arrays stored in big-endian byte order (an archive saved on such a machine,
or written with an explicit '>' type) read as numpy reads them: the same
values as the native-order arrays, whatever element type they have. Element
types that are not real numbers are refused with a message that names the
member and its type."""

import re

import numpy as np
import pytest

from fixtures import unified_pack as up
from fixtures.real_avatars import unified_avatar
from orvane._p2u import host

import composition_refs as ref


def big_endian(a):
    a = np.asarray(a)
    return a.astype(a.dtype.newbyteorder(">")) if a.dtype.itemsize > 1 else a


def swapped(members):
    return {k: big_endian(v) for k, v in members.items()}


def assert_same(got, want):
    if isinstance(want, dict):
        assert list(got) == list(want)
        for k in want:
            assert_same(got[k], want[k])
    elif isinstance(want, (list, tuple)):
        assert len(got) == len(want)
        for g, w in zip(got, want):
            assert_same(g, w)
    elif isinstance(want, np.ndarray):
        assert got.dtype == want.dtype and got.shape == want.shape
        np.testing.assert_array_equal(got, want)
    else:
        assert got == want


IDENTITY_ATTRS = ["src", "idv", "pose", "shift", "e_img", "xcal_m", "bank_key", "bank_sd", "bank_proj",
                  "bank_mu", "roi_m", "roi_e", "r", "planes"]

# Members stored in other element types, each then stored big-endian too.
RETYPED = {"pose": np.array([2, -3, 1], ">i4"), "bank_roi": np.array([300, 428, 192, 320], ">u2"),
           "src_scale": np.array(1.5, ">f2"), "shift": np.array([-1], ">i8"), "idv": np.arange(126, dtype=">i2")}


@pytest.mark.parametrize("retype", [False, True], ids=["stored types", "integer and half types"])
def test_identity_reads_big_endian_members_as_native_ones(tmp_path, retype):
    m = up.default_identity_members(src_hw=16)
    if retype:
        m.update({k: v.astype(v.dtype.newbyteorder("=")) for k, v in RETYPED.items()})
    native = host.Identity(up.write_identity(tmp_path / "n.npz", src_hw=16, members=m), None)
    big = host.Identity(up.write_identity(tmp_path / "b.npz", src_hw=16, members=swapped(m)), None)
    for name in IDENTITY_ATTRS:
        assert_same(getattr(big, name), getattr(native, name))


def test_pack_reads_big_endian_members_as_native_ones(tmp_path):
    arrays = up.default_pack_arrays()
    native = host.Pack(str(up.write_pack(tmp_path / "n", npz_extra=arrays)))
    big = host.Pack(str(up.write_pack(tmp_path / "b", npz_extra=swapped(arrays))))
    for name in ("det_dims", "DRV", "EYE4", "DRIVEN", "RKEY", "EYE_DIMS", "base69", "W", "P", "d", "c",
                 "pca_mu", "pca_V", "stw", "flow_dims"):
        assert_same(getattr(big, name), getattr(native, name))
    # the archive map keeps every member as stored
    assert big.a["det_mu"].dtype == np.dtype(">f8")
    np.testing.assert_array_equal(big.a["det_mu"], native.a["det_mu"])


def test_cone_and_composite_of_big_endian_arrays():
    P = np.random.default_rng(1).standard_normal((1, 3, 6, 7))
    for dt in (">f4", ">f8", ">i4"):
        np.testing.assert_array_equal(host.cone(P.astype(dt)), host.cone(P.astype(dt[1:])))
    rng = np.random.default_rng(2)
    rgb, mask = rng.random((3, 32, 32)), rng.random((1, 32, 32))
    gm = ref.pixel_centre_grid()
    for dt in (">f4", ">f8"):
        want = (rng.random((3, 512, 512)) * 2 - 1).astype(dt[1:])
        o = want.astype(dt)
        host._composite(want, gm, (300.0, 428.0, 192.0, 320.0), rgb, mask)
        host._composite(o, gm, (300.0, 428.0, 192.0, 320.0), big_endian(rgb), big_endian(mask))
        assert o.dtype == np.dtype(dt)                       # written in place, in its own order
        np.testing.assert_array_equal(o, want)


def test_a_big_endian_avatar_renders_the_same_frames(tmp_path, monkeypatch):
    import orvane
    from orvane._p2u import engine

    monkeypatch.setenv("ORVANE_CACHE_DIR", str(tmp_path / "cache"))
    # A stream's seeds are keyed by the identity file's bytes, which differ
    # between the two byte orders; the same key makes the frames comparable.
    monkeypatch.setattr(engine, "_sha256", lambda path: "same identity")
    arrays, members = up.default_pack_arrays(), up.default_identity_members()
    t = np.arange(16000 * 0.6) / 16000
    pcm = (0.4 * np.sin(2 * np.pi * 180 * t) * 32767).astype("<i2").tobytes()
    frames = []
    for name, a, m in (("native", arrays, members), ("big", swapped(arrays), swapped(members))):
        with orvane.open(unified_avatar(tmp_path / name, pack={"npz_extra": a}, identity={"members": m})) as av:
            frames.append(np.stack(list(av.render(pcm))))
    assert len(frames[0]) == 15
    np.testing.assert_array_equal(frames[1], frames[0])


@pytest.mark.parametrize("value, kind", [
    (np.zeros((21, 3), np.complex64), "complex64"),
    (np.array([["a", "b", "c"]] * 21), "<U1"),
    (np.zeros((21, 3), "datetime64[s]"), "datetime64[s]"),
])
def test_members_that_are_not_real_numbers_are_refused_by_name(tmp_path, value, kind):
    path = up.write_identity(tmp_path / "i.npz", src_hw=4, members={"src_kp_c": value})
    with pytest.raises(TypeError, match=r"archive member 'src_kp_c': .*real numbers.*" + re.escape(kind)):
        host.Identity(path, None)
    with pytest.raises(TypeError, match="real numbers.*" + re.escape(kind)):
        host.cone(value.reshape(1, 1, 21, 3))
