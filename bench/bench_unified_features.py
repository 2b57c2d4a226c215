"""Speed of the unified renderer's feature and noise helpers beside plain
numpy versions of the same steps.

Run from the repository root with the build tree on the path, e.g.
    PYTHONPATH=python:build/<name>/python:tests python3 bench/bench_unified_features.py
Prints one table; nothing is asserted.  What matters: an encoder block costs
about one trunk run and one head run (the per-frame work is small beside
them), and AR(2) rows are amortised block generation.
"""
import tempfile
import types
from pathlib import Path

import numpy as np
from _timing import median_time
import onnxruntime as ort

from fixtures.unified_pack import write_pack
from orvane._p2u import host


timed = median_time


def zscore_np(buf):
    b = buf.astype(np.float64)
    m = b.mean()
    v = ((b - m) ** 2).mean()
    inv = np.float32(1.0) / np.sqrt(np.float32(v) + np.float32(1e-7))
    return ((b - m) * np.float64(inv)).astype(np.float32)


def ar2_np(res, seed, n):
    base = (seed ^ 0x5A5A5A5A) % 2**32
    cols = []
    for j, ch in enumerate(res["ar"]):
        rng = np.random.default_rng([base, j])
        e = rng.standard_normal(200) * ch["sig"]
        y1 = y2 = 0.0
        for t in range(2, 200):
            y1, y2 = ch["a1"] * y1 + ch["a2"] * y2 + e[t], y1
        e = rng.standard_normal(n) * ch["sig"]
        col = np.empty(n)
        for t in range(n):
            y1, y2 = ch["a1"] * y1 + ch["a2"] * y2 + e[t], y1
            col[t] = y1
        cols.append(col)
    return np.stack(cols, axis=1)


class Audio:
    def __init__(self):
        self.x = np.random.default_rng(0).standard_normal(16000 * 60).astype(np.float32)

    def window(self, s0, s1):
        out = np.zeros(s1 - s0, np.float32)
        lo, hi = max(s0, 0), min(s1, len(self.x))
        out[lo - s0 : hi - s0] = self.x[lo:hi]
        return out


def main():
    rows = []
    buf = np.random.default_rng(1).standard_normal(32000).astype(np.float32)
    rows.append(("zscore_native 32000", timed(lambda: host.zscore_native(buf), 200), timed(lambda: zscore_np(buf), 200)))
    x = np.random.default_rng(2).standard_normal((8, 12, 768)).astype(np.float32)
    rows.append(("f16rt 8x12x768", timed(lambda: host.f16rt(x), 200),
                 timed(lambda: x.astype(np.float16).astype(np.float32), 200)))
    res = {"ar": [{"a1": 1.2, "a2": -0.35, "sig": 0.05} for _ in range(6)]}
    rows.append(("AR2Noise 6 ch x 4096 rows", timed(lambda: host.AR2Noise(res, 3).rows(0, 4096), 5),
                 timed(lambda: ar2_np(res, 3, 4096), 2)))

    with tempfile.TemporaryDirectory() as d:
        root = write_pack(Path(d))
        st = ort.InferenceSession(str(root / "enc_trunk.onnx"), providers=["CPUExecutionProvider"])
        sh = ort.InferenceSession(str(root / "enc_head.onnx"), providers=["CPUExecutionProvider"])
        pk = types.SimpleNamespace(s_trunk=st, s_head=sh, trunk_in="wave", trunk_out="trunk")
        enc, aud = host.Enc(pk), Audio()
        z = zscore_np(aud.window(0, 32000))[None]
        xb = np.zeros((8, 640), np.float32)
        graphs = timed(lambda: (st.run(["trunk"], {"wave": z}), sh.run(["emb"], {"x": xb})), 20)
        rows.append(("Enc.block B=8 (vs its two graph runs)", timed(lambda: enc.block(aud, 400, 8, 4), 20), graphs))

    print(f"{'step':42s} {'ours ms':>10s} {'ref ms':>10s} {'ratio':>8s}")
    for name, ours, ref in rows:
        print(f"{name:42s} {ours * 1e3:10.3f} {ref * 1e3:10.3f} {ref / ours:8.2f}")


if __name__ == "__main__":
    main()
