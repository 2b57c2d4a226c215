"""Pasting bank and eye-bank crops into a frame along its sampling grid."""

import numpy as np
import pytest

import composition_refs as ref
from unified_helpers import host_module

host = host_module()
ROI_M = (300.0, 428.0, 192.0, 320.0)


def crop(h, w, seed=0, planes=1):
    rng = np.random.default_rng(seed)
    rgb = (rng.random((3, h, w)) * 0.9 + 0.05).astype(np.float32)       # positive colours
    mask = rng.random((planes, h, w)).astype(np.float32)
    return rgb, mask


def warped_grid(seed=1, amp=0.03):
    """A smooth, non-trivial sampling grid around the pixel centres."""
    g = ref.pixel_centre_grid()
    yy, xx = np.mgrid[0:512, 0:512] / 512.0
    g[..., 0] += (amp * np.sin(6 * yy + seed) + 0.01 * xx).astype(np.float32)
    g[..., 1] += (amp * np.cos(5 * xx - seed)).astype(np.float32)
    return g


def frame(seed=2, dtype=np.float32):
    return (np.random.default_rng(seed).random((3, 512, 512)) * 2 - 1).astype(dtype)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_matches_the_reference_on_a_warped_grid(dtype):
    rgb, mask = crop(32, 32)
    gm = warped_grid()
    o = frame(dtype=dtype)
    want = ref.composite_ref(o.copy(), gm, ROI_M, rgb, mask)
    assert host._composite(o, gm, ROI_M, rgb, mask) is None
    assert o.dtype == dtype
    np.testing.assert_allclose(o, want, atol=2e-6, rtol=0)
    assert not np.array_equal(o, frame(dtype=dtype))        # something was pasted


def test_pixel_centre_grid_over_the_whole_frame_blends_pixel_for_pixel():
    rgb, mask = crop(512, 512, seed=3)
    o = frame()
    before = o.copy()
    host._composite(o, ref.pixel_centre_grid(), (0, 512, 0, 512), rgb, mask)
    m = mask[0]
    np.testing.assert_array_equal(o, m * rgb + (1 - m) * before)


def test_grid_that_never_reaches_the_crop_leaves_the_frame_bit_for_bit():
    rgb, mask = crop(32, 32)
    gm = warped_grid()
    gm[..., 0] = -1.0
    o = frame()
    o[0, 0, 0] = -0.0
    before = o.copy()
    host._composite(o, gm, (0.0, 512.0, 256.0, 384.0), rgb, mask)
    assert o.tobytes() == before.tobytes()
    ro = before.copy()
    ro.flags.writeable = False                      # nothing to paste: no write at all
    host._composite(ro, gm, (0.0, 512.0, 256.0, 384.0), rgb, mask)


# With roi (0, 512, 0, 512) and a crop 4 wide and 4 high, ix = (g + 1) * 2 - 0.5:
# g = -1.25 gives -1, g = 1.25 gives 4 (= w), g = -1.2495 gives -0.999.
@pytest.mark.parametrize("g, inside", [(-1.25, False), (1.25, False), (-1.2495, True), (1.2495, True),
                                       (-1.0, True), (1.0, True)])
@pytest.mark.parametrize("axis", [0, 1])
def test_box_holds_exactly_the_samples_that_touch_the_crop(g, inside, axis):
    rgb, mask = crop(4, 4)
    gm = np.full((512, 512, 2), 0.0, np.float32)
    gm[..., axis] = -5.0                              # every sample far outside ...
    gm[7, 9, axis] = g                                # ... but one
    o = np.full((3, 512, 512), -0.0, np.float32)      # a written pixel turns -0.0 into +0.0
    host._composite(o, gm, (0, 512, 0, 512), rgb, mask)
    written = ~np.signbit(o)
    want = np.zeros_like(written)
    if inside:
        want[:, 7, 9] = True
    np.testing.assert_array_equal(written, want)


def test_mask_of_zeros_keeps_values_and_mask_of_ones_shows_the_crop():
    rgb, _ = crop(32, 32)
    gm = warped_grid()
    o = frame()
    before = o.copy()
    host._composite(o, gm, ROI_M, rgb, np.zeros((1, 32, 32), np.float32))
    np.testing.assert_array_equal(o, before)

    host._composite(o, gm, ROI_M, rgb, np.ones((1, 32, 32), np.float32))
    y0, y1, x0, x1 = ROI_M
    ix = (gm[..., 0] * (512 / (x1 - x0)) + (512 - 2 * x0) / (x1 - x0) - 1.0 + 1.0) * 32 * 0.5 - 0.5
    iy = (gm[..., 1] * (512 / (y1 - y0)) + (512 - 2 * y0) / (y1 - y0) - 1.0 + 1.0) * 32 * 0.5 - 0.5
    within = (ix >= 0) & (ix <= 31) & (iy >= 0) & (iy <= 31)
    assert within.sum() > 1000
    colour = ref.remap_ref(rgb.transpose(1, 2, 0), ix.astype(np.float32), iy.astype(np.float32),
                           "replicate").transpose(2, 0, 1)
    np.testing.assert_allclose(o[:, within], colour[:, within], atol=2e-6, rtol=0)
    # Just outside the crop the mask's zero border gives a partial opacity
    # over the edge colour; further out the frame is untouched.
    ramp = (ix > -1) & (ix < 0) & (iy > 2) & (iy < 29)
    assert ramp.any()
    far = (ix < -1.5) | (ix > 33) | (iy < -1.5) | (iy > 33)
    np.testing.assert_array_equal(o[:, far], before[:, far])


def test_mask_planes_after_the_first_have_no_effect():
    rgb, mask = crop(32, 32, planes=3)
    gm = warped_grid()
    a, b = frame(), frame()
    host._composite(a, gm, ROI_M, rgb, mask)
    host._composite(b, gm, ROI_M, rgb, np.ascontiguousarray(mask[:1]))
    np.testing.assert_array_equal(a, b)


def test_frame_given_as_a_strided_view_is_written_through_it():
    rgb, mask = crop(32, 32)
    gm = warped_grid()
    block = np.stack([frame(7), frame(8)], axis=-1)           # 3 x 512 x 512 x 2
    o = block[..., 1]
    want = ref.composite_ref(o.copy(), gm, ROI_M, rgb, mask)
    host._composite(o, gm, ROI_M, rgb, mask)
    np.testing.assert_allclose(block[..., 1], want, atol=2e-6, rtol=0)
    np.testing.assert_array_equal(block[..., 0], frame(7))


def test_second_paste_blends_over_the_first():
    rgb, mask = crop(32, 32)
    erg, emask = crop(16, 64, seed=5)
    gm = warped_grid()
    o = frame()
    want = ref.composite_ref(ref.composite_ref(o.copy(), gm, ROI_M, rgb, mask),
                             gm, (280.0, 360.0, 200.0, 330.0), erg, emask)
    host._composite(o, gm, np.array(ROI_M, np.float32), rgb, mask)       # a region as the identity keeps it
    host._composite(o, gm, (280.0, 360.0, 200.0, 330.0), erg, emask)
    np.testing.assert_allclose(o, want, atol=2e-6, rtol=0)


def test_float64_grid_keeps_its_precision_for_the_positions():
    rgb, mask = crop(32, 32)
    gm = warped_grid().astype(np.float64)
    o = frame()
    want = ref.composite_ref(o.copy(), gm, ROI_M, rgb, mask)
    host._composite(o, gm, ROI_M, rgb, mask)
    np.testing.assert_allclose(o, want, atol=2e-6, rtol=0)


@pytest.mark.parametrize("roi, err", [((0, 512, 0), ValueError), ((0, 512, 0, 512, 1), ValueError),
                                      ((0, 512, 100, 100), ZeroDivisionError),
                                      ((7, 7, 0, 512), ZeroDivisionError)])
def test_bad_regions_fail_before_the_frame_is_touched(roi, err):
    rgb, mask = crop(32, 32)
    o = frame()
    before = o.copy()
    with pytest.raises(err):
        host._composite(o, ref.pixel_centre_grid(), roi, rgb, mask)
    np.testing.assert_array_equal(o, before)


def test_read_only_frame_fails_at_the_write_when_there_is_something_to_paste():
    rgb, mask = crop(32, 32)
    o = frame()
    o.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        host._composite(o, ref.pixel_centre_grid(), ROI_M, rgb, mask)
