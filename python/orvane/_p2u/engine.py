"""The unified engine: renders a "pellar2-unified" avatar with the unified
renderer (`orvane._p2u.host`) for the local render interface.

`P2UEngine(bundle_dir)` honours the local engine protocol
(`orvane._engine_protocol.RenderEngine`, whose outline it follows):
`frames(chunks)` takes an iterator of 16 kHz mono int16 PCM byte strings and
returns an iterator of 512 x 512 x 3 uint8 RGB frames, 25 per second of
speech (`HOP` = 640 samples per frame); `interrupt()`, `close()`,
`frames_per_second` and `stop_reason` complete it. This module only wires
the renderer's objects together; every model and every piece of renderer
arithmetic lives in `orvane._p2u.host`.

Avatar directory (the unpacked avatar; `manifest.json` names the engine):

    manifest.json   {"engine": "pellar2-unified", ...}
    pack/           the asset pack: host.json, host.npz, e3fit.json, graphs
    identity.npz    the identity archive

The two places are fixed; nothing in the manifest can point elsewhere.

Once per avatar the engine builds the `Pack` (with `threads` intra-op
threads), the `Identity`, an `Enc` on the pack and the `Renderer`. A render is
one stream: the objects that carry stream state (`Retr`, `DetS`, `HeadL` with
its `NumpyNoise`, the eye model with its `EyeMap` and `AR2Noise`) have no
reset, so each render gets fresh ones. The first set is built when the engine
is, so an unusable avatar is refused by `open()` rather than by its first
render. Every seed comes from `seed_of(tag, key)` with the key the SHA-256 of
the identity archive, so a clip renders to the same frames every time and on
every copy of the avatar.

Per block of frames (`BLOCK` frames, a whole number of motion tokens, fewer
for the last block):
  1. `Enc.block(audio, b0, n_tok * C, pack.R)`: the pack's R is the look-ahead
     its audio trunk was made for; a block is rendered once the audio of R
     frames beyond it has arrived, or the input has ended.
  2. Per motion token: `DetS.step` then `HeadL.step` with its hidden output.
  3. Motion rows: the pack's `base69` on every frame, plus the detail rows at
     the columns `DRV` (one per detail column) and the head rows at the `ROT`
     columns, turned from degrees (the unit of the head pose that the head
     generator is given) into radians (the unit the keypoints use).
  4. Eye model: `add(rows, fp, fe)` then `pop(EYE4)`. The per-frame blink
     features are K = (len(w) - 26) / len(AWIN) values of the pack's fit:
     `fp` holds K - 1 columns, column j the mean of audio-feature row j mod 3
     of the frame; `fe` is the frame's log energy, log(mean(x^2) + 1e-8) of
     its 640 samples in [-1, 1].
  5. Bank keys are the released rows' `RKEY` columns; `Retr` gives the bank
     indices, `compose` the driving keypoints; `Renderer.inputs` and
     `Renderer.run` give the frames.
The pack's `W`, `pca_mu` and `pca_V` are not needed by this wiring.

A clip of S samples gives ceil(S / 640) frames: the last, partial frame is
rendered over zero samples. The audio before and after the speech reads as
silence.

Errors: `P2UUnavailable` when ONNX Runtime cannot be loaded, `P2UInvalid`
when the avatar cannot be used (missing or malformed files, graphs, arrays
that do not fit together, sizes that its graphs contradict or that no model
of its kind has: the renderer's objects refuse those before allocating for
them); both carry the underlying error as their cause.
Errors while rendering propagate unchanged.
"""

from __future__ import annotations

import hashlib
import os
from collections.abc import Iterable, Iterator
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    import numpy
    from numpy.typing import NDArray

__all__ = ["P2UEngine", "P2UInvalid", "P2UUnavailable"]

PACK_DIR = "pack"
IDENTITY = "identity.npz"
FPS = 25
# Frames per block: both graphs of the renderer run once per block; with the
# encoder's look-ahead a block must stay within the encoder's 50-frame window.
BLOCK = 24
_SPAN = 50  # SWIN / HOP: frames one encoder window holds


class P2UInvalid(Exception):
    """The avatar cannot be used by the unified engine."""


class P2UUnavailable(Exception):
    """The unified engine cannot run on this machine."""


def _threads():
    try:
        n = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        n = os.cpu_count() or 1
    return max(1, min(4, n))


def _sha256(path):
    d = hashlib.sha256()
    with open(path, "rb") as fh:
        for block in iter(lambda: fh.read(1 << 20), b""):
            d.update(block)
    return d.hexdigest()


class _Audio:
    """The stream's samples as float32 in [-1, 1), addressed by absolute
    sample index; positions before the stream or beyond what has arrived read
    as zeros. Samples no later window can reach are dropped."""

    def __init__(self, np):
        self._np = np
        self._buf = np.zeros(0, np.float32)
        self._base = 0          # absolute index of _buf[0]
        self.n = 0              # samples received
        self._odd = b""

    def feed(self, piece):
        np = self._np
        data = self._odd + bytes(piece)
        cut = len(data) & ~1
        self._odd = data[cut:]
        if not cut:
            return
        self.feed_f32(np.frombuffer(data[:cut], "<i2").astype(np.float32) / np.float32(32768.0))

    def feed_f32(self, x):
        """Samples already in float, one-dimensional."""
        x = self._np.asarray(x, dtype=self._np.float32).reshape(-1)
        if not x.size:
            return
        self._buf = self._np.concatenate([self._buf, x])
        self.n += len(x)

    def window(self, s0, s1):
        np = self._np
        s0, s1 = int(s0), int(s1)
        out = np.zeros(max(s1 - s0, 0), np.float32)
        if min(s1, self._base) > max(s0, 0):
            raise IndexError("audio before sample %d was already released" % self._base)
        lo, hi = max(s0, self._base), min(s1, self.n)
        if hi > lo:
            out[lo - s0:hi - s0] = self._buf[lo - self._base:hi - self._base]
        return out

    def release(self, before):
        """Drop the samples before absolute index `before`, once they are
        the larger part of the buffer (so a long clip is not copied per block)."""
        drop = min(int(before), self.n) - self._base
        if drop > 0 and 2 * drop >= len(self._buf):
            self._buf = self._buf[drop:].copy()
            self._base += drop


class _Stream:
    """The objects that carry one stream's state."""

    def __init__(self, eng):
        h, pk, idn, np = eng._h, eng._pk, eng._idn, eng._np
        key = eng._key
        self.retr = h.Retr(idn)
        self.det = h.DetS(pk, idn.idv)
        idv129 = np.concatenate([np.ravel(idn.idv), np.ravel(idn.pose)])
        self.head = h.HeadL(pk, idv129, h.NumpyNoise(h.seed_of("head", key)))
        emap = h.EyeMap(idn.e_img, pk.P)
        noise = h.AR2Noise(pk.e3.res, h.seed_of("eyes", key))
        args = (pk.e3, emap, pk.P, pk.d, pk.c, h.seed_of("blink", key), idn.shift, noise)
        if idn.xcal_m is None:
            self.eyes = h.E3COpen(*args)
        else:
            self.eyes = h.E3XBOpen(*args, xc=h.XCal(idn.xcal_m, pk.P))


class _Blocks:
    """One stream rendered block by block as its audio comes: `feed` audio in,
    `end` when there is no more, and `next_block` renders the next block that
    the audio allows (n x 512 x 512 x 3 RGB), or gives None.

    A block is rendered once the audio of the pack's R frames beyond it has
    arrived, or the input has ended; after the end the last, partial frame is
    rendered over zero samples."""

    def __init__(self, eng, stream, block):
        self._eng, self._st, self._block = eng, stream, block
        self.aud = _Audio(eng._np)
        self.b0 = 0          # first frame of the next block
        self.total = None    # frames of the whole stream, once it has ended

    def feed(self, piece):
        self.aud.feed(piece)

    def feed_f32(self, x):
        self.aud.feed_f32(x)

    def end(self):
        if self.total is None:
            self.total = -(-self.aud.n // self._eng._h.HOP)

    def need(self):
        """Samples the next block waits for while the stream goes on."""
        return (self.b0 + self._block + self._eng._pk.R) * self._eng._h.HOP

    def frames_at(self, total):
        """Frames rendered once `total` samples have come, while the stream goes on."""
        hop, R, B = self._eng._h.HOP, self._eng._pk.R, self._block
        return max(self.b0, (total // hop - R) // B * B)

    def next_block(self):
        h, R = self._eng._h, self._eng._pk.R
        if self.total is None:
            if self.aud.n < self.need():
                return None
            n = self._block
        else:
            n = min(self._block, self.total - self.b0)
            if n <= 0:
                return None
        out = self._eng._block_frames(self._st, self.aud, self.b0, n)
        self.b0 += n
        self.aud.release((self.b0 + R) * h.HOP - h.SWIN)
        return out


class P2UEngine:
    """Engine of the local render interface for "pellar2-unified" avatars (an unpacked directory).

    Frames: 512 x 512 x 3 uint8 RGB, 25 a second of speech; a clip of n
    samples gives ceil(n / 640).
    Stop reasons: None until a render ends ("end of audio") or is interrupted
    ("interrupted"); each render starts at None again.
    Errors: `P2UUnavailable` and `P2UInvalid` from the constructor; errors
    while rendering come through unchanged, those of the caller's audio too.
    """

    frames_per_second = FPS

    # -- init --------------------------------------------------------------------

    def __init__(self, bundle_dir, threads=None):
        """Load the avatar at `bundle_dir` (its pack with `threads` intra-op
        threads, identity, encoder and renderer) and the first render's stream."""
        try:
            import numpy as np
            import onnxruntime  # noqa: F401  (loaded by the renderer's sessions)

            from orvane._p2u import host as h
        except ImportError as e:
            raise P2UUnavailable("the unified renderer cannot run here: " + str(e)) from e
        self._np, self._h = np, h
        self.stop_reason = None
        self._closed = False
        self._active = None
        self._stream = None
        root = os.fspath(bundle_dir)
        ident = os.path.join(root, IDENTITY)
        threads = _threads() if threads is None else threads
        try:
            self._pk = h.Pack(os.path.join(root, PACK_DIR), threads)
            self._idn = h.Identity(ident, None)
            self._key = _sha256(ident)
            self._check()
            self._enc = h.Enc(self._pk)
            self._ren = h.Renderer(self._pk, self._idn, threads)
            self._stream = _Stream(self)
        except ImportError as e:
            raise P2UUnavailable("the unified renderer cannot run here: " + str(e)) from e
        except P2UInvalid:
            raise
        except Exception as e:
            raise P2UInvalid("that avatar cannot be used by the unified renderer: " + str(e)) from e

    # -- frames ------------------------------------------------------------------

    def frames(self, chunks: Iterable[bytes]) -> Iterator[NDArray[numpy.uint8]]:
        """The frames of one render of `chunks`: a fresh stream, rendered block
        by block as its audio comes."""
        if self._closed:
            raise RuntimeError("the unified engine is closed")
        stream, self._stream = self._stream, None
        self.stop_reason = None
        gen = self._render(stream, iter(chunks))
        self._active = gen
        return gen

    # -- interrupt ---------------------------------------------------------------

    def interrupt(self) -> None:
        """Stop the render under way: its generator is closed; lets no
        ordinary error out."""
        gen, self._active = self._active, None
        self.stop_reason = "interrupted"
        if gen is not None:
            try:
                gen.close()
            except Exception:
                pass

    # -- close -------------------------------------------------------------------

    def close(self) -> None:
        """Let go of the renderer's models; a closed engine renders nothing more."""
        self.interrupt()
        self._closed = True
        self._stream = None
        self._enc = self._ren = self._pk = self._idn = None

    # -- init: what the wiring relies on -----------------------------------------

    def _check(self):
        """The layout facts the wiring relies on, refused here rather than
        half-way through a render."""
        np, pk, h, idn = self._np, self._pk, self._h, self._idn
        w, aw = np.ravel(pk.e3.w), list(pk.e3.aw)
        k, rest = divmod(len(w) - 26, max(len(aw), 1))
        if not aw or rest or k < 1:
            raise P2UInvalid("the blink-model fit has %d hazard weights for %d windows" % (len(w), len(aw)))
        self._k = k
        if len(pk.DRV) != pk.F:
            raise P2UInvalid("DRV names %d motion columns for the %d detail columns of det_F" % (len(pk.DRV), pk.F))
        if len(pk.EYE4) != 12:
            raise P2UInvalid("EYE4 names %d eye columns, not 12" % len(pk.EYE4))
        for name in ("DRV", "EYE4", "RKEY"):
            cols = getattr(pk, name)
            if len(cols) and (cols.min() < 0 or cols.max() >= 69):
                raise P2UInvalid("%s names a column outside the 69 of a motion row" % name)
        if len(pk.RKEY) != np.shape(idn.bank_key)[-1]:
            raise P2UInvalid("RKEY names %d key columns for bank keys of width %d"
                             % (len(pk.RKEY), np.shape(idn.bank_key)[-1]))
        if pk.R < 0 or pk.R > _SPAN - h.C:
            raise P2UInvalid("the audio look-ahead R %d leaves no room for a block" % pk.R)
        self._block = min(BLOCK, (_SPAN - pk.R) // h.C * h.C)

    # -- frames: block by block --------------------------------------------------

    def _render(self, stream, chunks):
        if stream is None:
            stream = _Stream(self)
        blocks = _Blocks(self, stream, self._block)
        while True:
            while blocks.total is None and blocks.aud.n < blocks.need():
                try:
                    blocks.feed(next(chunks))
                except StopIteration:
                    blocks.end()
            out = blocks.next_block()
            if out is None:
                break
            for i in range(len(out)):
                yield out[i]
        self._active = None
        self.stop_reason = "end of audio"

    def _block_frames(self, st, aud, b0, n):
        """The n frames of the block that starts at frame b0, as one array."""
        h, np, pk = self._h, self._np, self._pk
        C = h.C
        n_tok = -(-n // C)
        feats = self._enc.block(aud, b0, n_tok * C, pk.R)
        det = np.zeros((n_tok * C, pk.F))
        rot = np.zeros((n_tok * C, 3))
        for t in range(n_tok):
            f4 = feats[t * C:(t + 1) * C]
            rows, hid = st.det.step(f4)
            det[t * C:(t + 1) * C] = rows
            rot[t * C:(t + 1) * C] = st.head.step(f4, hid)
        m = np.repeat(pk.base69.reshape(1, 69), n, axis=0)
        m[:, pk.DRV] += det[:n]
        m[:, list(h.ROT)] += rot[:n] / h.RAD2DEG
        f = feats[:n].astype(np.float64)
        fp = np.empty((n, self._k - 1))
        for j in range(self._k - 1):
            fp[:, j] = f[:, j % 3].mean(axis=1)
        x = aud.window(b0 * h.HOP, (b0 + n) * h.HOP).astype(np.float64).reshape(n, h.HOP)
        fe = np.log((x * x).mean(axis=1) + 1e-8)
        st.eyes.add(m, fp, fe)
        rows, s_l, s_r = st.eyes.pop(pk.EYE4)
        sel = st.retr(rows[:, pk.RKEY])
        xd = h.compose(pk, self._idn.src, rows)
        return self._ren.run(self._ren.inputs(xd, sel, s_l, s_r))
