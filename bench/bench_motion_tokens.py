"""Per-token cost of the detail-motion sampler and the head-rotation generator
on the tests' tiny asset pack, beside the bare ONNX Runtime calls they make.

Run from the repository root with the build tree on the path, e.g.
    PYTHONPATH=python:build/<name>/python python3 bench/bench_motion_tokens.py
Prints one table; nothing is asserted.  The graphs of the tiny pack are cheap,
so the overhead column is what the objects add around the four runs.
"""
import pathlib
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from fixtures.unified_pack import write_pack  # noqa: E402

from orvane._p2u import host  # noqa: E402

TOKENS = 2000


def main():
    root = write_pack(pathlib.Path(tempfile.mkdtemp()) / "pack", det_window=8)
    pk = host.Pack(str(root))
    rng = np.random.default_rng(0)
    feats = [rng.standard_normal((4, 3, 768)).astype(np.float16) for _ in range(64)]
    ds = host.DetS(pk, rng.standard_normal(126))
    hl = host.HeadL(pk, rng.standard_normal(129), host.NumpyNoise(1), cap_tokens=256, keep_tokens=16)

    t0 = time.perf_counter()
    for i in range(TOKENS):
        _, h = ds.step(feats[i % 64])
        hl.step(feats[i % 64], h)
    both = (time.perf_counter() - t0) / TOKENS

    # The same four graph runs with feeds built once.
    W, F = pk.W_TOK, pk.F
    det = {"feat": np.zeros((1, W * 4, 3, 768), np.float32), "hist": np.zeros((1, W, 4 * F), np.float32),
           "valid": np.ones((1, W), bool), "tokv": np.ones((1, W), bool), "idv": ds.idt}
    t0 = time.perf_counter()
    for i in range(TOKENS):
        _, h = pk.s_det.run(None, det)
        pk.s_dflow.run(None, {"h": h, "x0": np.zeros((1, pk.flow_D), np.float32)})
        g, hid, pr = pk.s_hctx.run(None, {
            "f": feats[i % 64].astype(np.float32).reshape(1, 1, 4, 3, 768), "hh": h.reshape(1, 1, -1),
            "shist": np.zeros((1, 1, hl.S, 3), np.float32), "fhist": np.zeros((1, 1, hl.S, 3), np.float32),
            "lprev": np.zeros((1, 1), np.float32), "tok": np.zeros((1, 1), np.int64), "idt": hl.idt,
            "hid": hl.hid, "pose_deg": hl.pose_deg, "k0": np.zeros(1, np.float32)})
        pk.s_hdraw.run(None, {"g": g, "code": np.zeros(1, np.int64), "u": np.zeros(1, np.float32),
                              "x0": np.zeros((1, hl.nx0), np.float32), "lpn": np.zeros(1, np.float32)})
    bare = (time.perf_counter() - t0) / TOKENS

    print(f"{'per token':<28}{'ms':>10}")
    print(f"{'DetS.step + HeadL.step':<28}{both * 1e3:>10.3f}")
    print(f"{'bare graph runs':<28}{bare * 1e3:>10.3f}")
    print(f"{'overhead':<28}{(both - bare) * 1e3:>10.3f}   ratio {both / bare:.2f}")


if __name__ == "__main__":
    main()
