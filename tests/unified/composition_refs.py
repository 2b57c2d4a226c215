"""numpy references of the composition stage, written from its arithmetic.

The OpenCV steps are emulated as OpenCV 4 computes them on float32 images:
`remap` with float maps rounds each position to 1/32 of a pixel and weighs the
four neighbours with float32 products of (1 - f, f); `resize` (bilinear) uses
half-pixel centres with the edge weights clamped.  Float comparisons against
these allow for the summation order of OpenCV's kernels only.
"""

import numpy as np

S = 512.0


# ----------------------------------------------------------------- keypoints

def rotvec_ref(w):
    w = np.asarray(w, np.float64).reshape(-1, 3)
    n = len(w)
    th = np.linalg.norm(w, axis=1).reshape(n, 1, 1)
    K = np.zeros((n, 3, 3))
    x, y, z = w[:, 0], w[:, 1], w[:, 2]
    K[:, 0, 1], K[:, 0, 2], K[:, 1, 0] = -z, y, z
    K[:, 1, 2], K[:, 2, 0], K[:, 2, 1] = -x, -y, x
    small = th < 1e-8
    ths = np.where(small, 1.0, th)
    A = np.where(small, 1.0, np.sin(ths) / ths)
    B = np.where(small, 0.5, (1 - np.cos(ths)) / ths ** 2)
    return np.eye(3) + A * K + B * (K @ K)


def raw_driving_ref(driven, eye_dims, src, m):
    m = np.asarray(m, np.float64)
    T = len(m)
    Rn = rotvec_ref(m[:, 63:66]) @ src["R"]
    delta = np.tile(np.asarray(src["exp"], np.float64).reshape(1, 63), (T, 1))
    dims = np.concatenate([driven, eye_dims])
    delta[:, dims] = delta[:, dims] + m[:, dims]
    delta = delta.reshape(T, 21, 3)
    tt = np.array([src["t"][0], src["t"][1], 0.0])
    return src["scale"] * (np.einsum("kc,tcd->tkd", src["kp_c"], Rn) + delta) + tt


def stitch_ref(stw, xs, xd):
    n = len(xd)
    x = np.concatenate([np.asarray(xs).reshape(n, -1), np.asarray(xd).reshape(n, -1)], 1).astype(np.float32)
    for i, (w, b) in enumerate(stw):
        x = x @ w.T + b
        if i < len(stw) - 1:
            x = np.maximum(x, 0)
    out = np.asarray(xd).reshape(n, 21, 3).astype(np.float32)
    out += x[:, :63].reshape(n, 21, 3)
    out[..., :2] += x[:, None, 63:65]
    return out


# ------------------------------------------------------------------ OpenCV

def remap_ref(src, X, Y, border):
    """OpenCV remap (INTER_LINEAR, float maps) of an h x w x c float32 image."""
    src = np.asarray(src, np.float32)
    if src.ndim == 2:
        return remap_ref(src[:, :, None], X, Y, border)[:, :, 0]
    h, w = src.shape[:2]
    qx = np.rint(np.asarray(X, np.float32) * np.float32(32)).astype(np.int64)
    qy = np.rint(np.asarray(Y, np.float32) * np.float32(32)).astype(np.int64)
    sx, fx = qx >> 5, (qx & 31).astype(np.float32) * np.float32(1 / 32)
    sy, fy = qy >> 5, (qy & 31).astype(np.float32) * np.float32(1 / 32)
    one = np.float32(1)
    wts = [((one - fy) * (one - fx))[..., None], ((one - fy) * fx)[..., None],
           (fy * (one - fx))[..., None], (fy * fx)[..., None]]

    def tap(yy, xx):
        if border == "replicate":
            return src[np.clip(yy, 0, h - 1), np.clip(xx, 0, w - 1)]
        ok = (yy >= 0) & (yy < h) & (xx >= 0) & (xx < w)
        v = src[np.clip(yy, 0, h - 1), np.clip(xx, 0, w - 1)]
        return np.where(ok[..., None], v, np.float32(0))

    taps = [tap(sy, sx), tap(sy, sx + 1), tap(sy + 1, sx), tap(sy + 1, sx + 1)]
    return ((taps[0] * wts[0] + taps[1] * wts[1]) + taps[2] * wts[2]) + taps[3] * wts[3]


def _axis_weights(n_src, n_dst):
    scale = n_src / n_dst
    f = ((np.arange(n_dst) + 0.5) * scale - 0.5).astype(np.float32)
    i0 = np.floor(f).astype(np.int64)
    f = f - i0.astype(np.float32)
    low, high = i0 < 0, i0 >= n_src - 1
    f[low | high] = 0
    i0 = np.clip(i0, 0, n_src - 1)
    return i0, np.minimum(i0 + 1, n_src - 1), (np.float32(1) - f), f


def resize_ref(g, size=512):
    """OpenCV resize (INTER_LINEAR) of an h x w x c float32 image to size x size."""
    g = np.asarray(g, np.float32)
    x0, x1, ax0, ax1 = _axis_weights(g.shape[1], size)
    y0, y1, ay0, ay1 = _axis_weights(g.shape[0], size)
    rows = g[:, x0] * ax0[None, :, None] + g[:, x1] * ax1[None, :, None]
    return rows[y0] * ay0[:, None, None] + rows[y1] * ay1[:, None, None]


# --------------------------------------------------------------- composition

def composite_ref(o, gm, roi, rgb, mask):
    """Crop compositing, step by step; writes into o and returns it."""
    y0, y1, x0, x1 = (float(v) for v in roi)
    h, w = rgb.shape[-2:]
    gx, gy = gm[..., 0], gm[..., 1]
    u = gx * (S / (x1 - x0)) + (S - 2 * x0) / (x1 - x0) - 1.0
    ix = (u + 1.0) * w * 0.5 - 0.5
    v = gy * (S / (y1 - y0)) + (S - 2 * y0) / (y1 - y0) - 1.0
    iy = (v + 1.0) * h * 0.5 - 0.5
    inside = (ix > -1) & (ix < w) & (iy > -1) & (iy < h)
    rows, cols = inside.any(1), inside.any(0)
    if not rows.any():
        return o
    ra, rb = np.argmax(rows), len(rows) - np.argmax(rows[::-1])
    ca, cb = np.argmax(cols), len(cols) - np.argmax(cols[::-1])
    X = np.ascontiguousarray(ix[ra:rb, ca:cb], np.float32)
    Y = np.ascontiguousarray(iy[ra:rb, ca:cb], np.float32)
    m = remap_ref(np.ascontiguousarray(mask[0]), X, Y, "constant")
    wv = remap_ref(np.ascontiguousarray(rgb.transpose(1, 2, 0)), X, Y, "replicate").transpose(2, 0, 1)
    ob = o[:, ra:rb, ca:cb]
    ob[...] = m * wv + (1 - m) * ob
    return o


def planes4_of(planes):
    hwc = np.ascontiguousarray(planes[0].transpose(1, 2, 0))
    return [np.ascontiguousarray(hwc[:, :, k:k + 4]) for k in (0, 4, 8)]


def warp_ref(planes4, g512):
    xs = ((g512[..., 0] + 1.0) * 512 - 1.0) * 0.5
    ys = ((g512[..., 1] + 1.0) * 512 - 1.0) * 0.5
    sm = np.concatenate([remap_ref(p, xs, ys, "replicate") for p in planes4], axis=-1)
    fx, fy = xs - np.floor(xs), ys - np.floor(ys)
    ax = (fx * (1.0 - fx) * 0.5)[..., None]
    ay = (fy * (1.0 - fy) * 0.5)[..., None]
    p, dx, dy, dxy = sm[..., 0:3], sm[..., 3:6], sm[..., 6:9], sm[..., 9:12]
    out = p - ax * dx - ay * dy + ax * ay * dxy
    return out.transpose(2, 0, 1)


def to_rgb8_ref(o):
    o = np.clip(o, -1, 1) + 1
    o = np.clip(np.rint(o * 127.5), 0, 255).astype(np.uint8)
    return np.ascontiguousarray(o.transpose(0, 2, 3, 1))


def pixel_centre_grid(hw=512):
    c = ((2.0 * np.arange(hw) + 1.0) / hw - 1.0).astype(np.float32)
    gx, gy = np.meshgrid(c, c)
    return np.stack([gx, gy], axis=-1).astype(np.float32)
