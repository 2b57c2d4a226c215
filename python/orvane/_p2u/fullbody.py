"""Full-body pose hand-off (a small stand-in for the package's full-body module).

`pose_T(x_s, xd)` takes the identity's source keypoints (21 x 3) and a block of
head-only driving keypoints (T x 21 x 3) and returns, per frame, the rigid
transform that carries the source keypoints onto the frame's keypoints in the
least-squares sense: a float64 array T x 4 x 4 of homogeneous matrices
[[s * R, t], [0, 0, 0, 1]] acting on column vectors.
"""

from __future__ import annotations

import numpy as np


def pose_T(x_s, xd):
    src = np.asarray(x_s, np.float64).reshape(-1, 3)
    dst = np.asarray(xd, np.float64).reshape(len(xd), -1, 3)
    mu_s = src.mean(axis=0)
    a = src - mu_s
    var = (a * a).sum()
    out = np.zeros((len(dst), 4, 4))
    out[:, 3, 3] = 1.0
    for t, d in enumerate(dst):
        mu_d = d.mean(axis=0)
        b = d - mu_d
        u, sv, vt = np.linalg.svd(b.T @ a)
        flip = np.eye(3)
        flip[2, 2] = np.sign(np.linalg.det(u @ vt)) or 1.0
        rot = u @ flip @ vt
        scale = (sv * np.diag(flip)).sum() / var if var > 0 else 1.0
        out[t, :3, :3] = scale * rot
        out[t, :3, 3] = mu_d - scale * rot @ mu_s
    return out
