"""Cost of the avatar cache: a miss (hash and unpack) against a hit.

A hit with a valid key memo must not read the avatar file, so its cost should
not grow with the file's size. Builds avatar files of a few sizes in a
temporary cache and reports, per size, the first call (hash, unpack, sweep),
a first hit of a fresh process state (memo read, hold, sweep) and later hits
(memo read and hold only), and the ratio of miss to later hit.

    python bench/bench_avatar_cache.py [--sizes-mb 1 16 128] [--hits 2000]
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from fixtures.bundles import write_imx  # noqa: E402


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes-mb", type=int, nargs="+", default=[1, 16, 128])
    ap.add_argument("--hits", type=int, default=2000)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        os.environ["ORVANE_CACHE_DIR"] = os.path.join(tmp, "cache")
        import orvane._open as o

        print(f"{'size':>8} {'miss ms':>9} {'first hit ms':>13} {'hit us':>8} {'miss/hit':>9}")
        for mb in args.sizes_mb:
            src = os.path.join(tmp, f"a{mb}.imx")
            payload = os.urandom(1 << 20) * mb
            write_imx(src, [("model.bin", payload), ("manifest.json", b"{}")])
            del payload

            t = time.perf_counter()
            o._materialise(src)
            miss = time.perf_counter() - t

            o._SWEPT = False
            t = time.perf_counter()
            o._materialise(src)
            first_hit = time.perf_counter() - t

            t = time.perf_counter()
            for _ in range(args.hits):
                o._materialise(src)
            hit = (time.perf_counter() - t) / args.hits
            print(f"{mb:>6}MB {miss * 1e3:>9.1f} {first_hit * 1e3:>13.2f} {hit * 1e6:>8.1f} {miss / hit:>9.0f}")


if __name__ == "__main__":
    main()
