"""Every composition path renders the same bytes as the reference path, on
grids and frames chosen to break them; forcing paths; errors raised on
OpenCV's threads reach the caller."""

import numpy as np
import pytest

from fixtures import unified_pack as up
from unified_helpers import host_module, make_pack

host = host_module()
FAST = [p for p in host._composition_paths() if p != "reference"]


@pytest.fixture
def unforced():
    yield
    host._composition_force_path(None)


@pytest.fixture(scope="module")
def avatar(tmp_path_factory):
    d = tmp_path_factory.mktemp("paths")
    pk = make_pack(d / "pack")
    # Crops of odd sizes; the bank region partly off the frame, the eye
    # region over the bank region.
    members = {"eb_roi": np.array([310.0, 374.0, 150.0, 330.0], np.float32),
               "bank_roi": np.array([-20.0, 300.0, 400.0, 530.0], np.float32)}
    idn = host.Identity(str(up.write_identity(d / "id.npz", crop_m=(40, 24), crop_e=(20, 50), members=members)),
                        None)
    return pk, idn


class Graph:
    """A session giving fixed outputs; records the warped images it is fed."""

    def __init__(self, outs):
        self.outs, self.fed = outs, []

    def run(self, names, feeds):
        if "wrgb" in feeds:
            self.fed.append(np.array(feeds["wrgb"]))
        return [o.copy() for o in self.outs]


def scatter_specials(rng, a, share=0.002):
    flat = a.reshape(-1)
    k = max(1, int(flat.size * share))
    vals = np.array([np.nan, -np.nan, np.inf, -np.inf, 1e30, -1e30, 70000, -70000, 3, -3, 1, -1, 0, -0.0],
                    a.dtype)
    flat[rng.choice(flat.size, k, replace=False)] = vals[rng.integers(0, len(vals), k)]
    return a


def grid(rng, n, gh, gw, amp):
    cx = (2.0 * np.arange(gw) + 1.0) / gw - 1.0
    cy = (2.0 * np.arange(gh) + 1.0) / gh - 1.0
    g = np.stack(np.meshgrid(cx, cy), -1)[None] + rng.standard_normal((n, gh, gw, 2)) * amp
    return scatter_specials(rng, g.astype(np.float32))


def render_all(pk, idn, path):
    """Blocks through wild motion grids and lite frames (exact halves of the
    byte scale, NaN, infinities), one-frame warps and standalone pastes."""
    host._composition_force_path(path)
    rng = np.random.default_rng(7)
    r = host.Renderer(pk, idn)
    got = []
    for n, gh, gw, amp, dtype in [(4, 64, 64, 0.05, np.float32), (3, 37, 53, 0.4, np.float32),
                                  (2, 64, 64, 2.0, np.float64), (1, 16, 16, 0.01, np.float32)]:
        feeds = r.inputs(np.zeros((n, 21, 3), np.float32), rng.integers(0, up.N_BANK, n),
                         rng.integers(0, 3, n), rng.integers(0, 3, n))
        shapes = [(n, 1, gh, gw), (n, 8), (n, 4, 16, 16)]
        mot = [grid(rng, n, gh, gw, amp)] + [rng.random(s).astype(np.float32) for s in shapes]
        mot.append(grid(rng, n, gh, gw, amp / 2))
        frames = rng.standard_normal((n, 3, 512, 512)).astype(dtype)
        halves = ((np.arange(256) + 0.5) / 127.5 - 1).astype(dtype)
        frames[:, :, 7, :256] = halves
        r.s_mot, r.s_lite = Graph(mot), Graph([scatter_specials(rng, frames, 0.001)])
        got += [r.run(feeds), r.s_lite.fed[0]]
    for amp in (0.01, 0.3, 3.0):
        got.append(r._warp_cone(grid(rng, 1, 512, 512, amp)[0]))
    for (h, w), roi, g_dtype, o_dtype in [((32, 32), (300, 428, 192, 320), np.float32, np.float32),
                                          ((5, 7), (0, 512, 0, 512), np.float64, np.float32),
                                          ((64, 16), (-50, 100, 480, 600), np.float32, np.float64)]:
        o = np.stack([rng.standard_normal((3, 512, 512)).astype(o_dtype)] * 2, -1)[..., 1]  # strided view
        host._composite(o, grid(rng, 1, 512, 512, 0.1)[0].astype(g_dtype), roi,
                        rng.random((3, h, w)).astype(np.float32), rng.random((2, h, w)).astype(np.float32))
        got.append(np.array(o))
    return got


@pytest.mark.parametrize("path", FAST)
def test_every_path_gives_the_reference_bytes(avatar, path, unforced):
    want = render_all(*avatar, "reference")
    got = render_all(*avatar, path)
    assert len(got) == len(want)
    for k, (a, b) in enumerate(zip(got, want)):
        assert a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes(), f"{path}: result {k}"


def test_forcing_an_unknown_or_unsupported_path_is_refused(unforced):
    paths = host._composition_paths()
    best = host._composition_path()
    assert paths[0] == "reference" and best == paths[-1]
    for bad in ["sse2", *({"portable", "avx2"} - set(paths))]:
        with pytest.raises(ValueError):
            host._composition_force_path(bad)
    assert host._composition_path() == best
    host._composition_force_path("reference")
    assert host._composition_path() == "reference"
    host._composition_force_path(None)
    assert host._composition_path() == best


@pytest.mark.parametrize("path", host._composition_paths())
def test_opencv_error_on_a_worker_thread_reaches_the_caller(avatar, path, unforced):
    """Empty motion grids make OpenCV's resize fail inside the per-frame
    work; the error is OpenCV's, raised in the caller, and the renderer
    renders the next block."""
    host._composition_force_path(path)
    pk, idn = avatar
    r = host.Renderer(pk, idn)
    feeds = r.inputs(np.zeros((6, 21, 3), np.float32), [0] * 6, [0] * 6, [0] * 6)
    good = r.run(feeds)
    real = r.s_mot
    mot = list(real.run(None, {**r.fixed, "x_d": feeds["x_d"], "bf32": idn.r["b_f32"][[0] * 6],
                                  "xk": feeds["xk"]}))
    r.s_mot = Graph([np.zeros((6, 0, 4, 2), np.float32)] + mot[1:4] + [np.zeros((6, 0, 4, 2), np.float32)])
    with pytest.raises(RuntimeError, match="resize"):
        r.run(feeds)
    r.s_mot = real
    np.testing.assert_array_equal(r.run(feeds), good)
