"""Build a demo ondrel2 avatar and a piece of speech to render with it.

    python examples/demo_avatar.py OUT_DIR [--text "..."] [--no-espeak] [--no-color]

writes OUT_DIR/demo_avatar.imx (an IMX container: manifest.json naming engine
"ondrel2", canon.bin, combined_litert.tflite, color.json) and OUT_DIR/speech.wav
(16 kHz mono, 16-bit): English speech from `espeak-ng` when it is installed,
else voiced syllables with pauses synthesised here.

No trained model is involved: the five LiteRT signatures are drawn by hand
(tools/litert_writer.py) so that the picture is a cartoon face whose mouth
follows the loudness of the speech:

  "enc"    mean-square energy of every 320-sample window of the compressed audio
  "tok14"  each token block stands for one latent, four frames: the RMS of
           each frame's 640 compressed samples (its 800 original ones), mapped
           to a mouth opening 0..1, one per frame
  "step"   latent = face + shut x blink mask (baked into the model), with the
           four frames' openings kept in latent pixels that paint nothing; the
           face is the canonical latent; a clock kept in one more such pixel,
           read back from the history, shuts the eyes now and then
  "dec16", "dec8"
           each latent channel is a shape (face, eyes, lips, ...) stored as a
           signed distance; the decoder blends the latent with the previous one
           by sub-frame (the eyes close and open over a few frames), then adds
           the mouth mask times the opening of its own frame, so the mouth
           follows each frame's loudness without delay (the mask moves the lips,
           teeth, tongue, jaw and brows towards their open pose); it upsamples
           the distances, turns them into crisp masks and paints the layers
           over a background, then upsamples to 720 x 416.
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import wave
from pathlib import Path

import numpy as np

_ROOT = Path(__file__).resolve().parents[1]


def _load_writer():
    # tools/ is not a package: load the writer by its path.
    spec = importlib.util.spec_from_file_location("litert_writer", _ROOT / "tools" / "litert_writer.py")
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


W = _load_writer()

SR = 16000
LC, LH, LW = 16, 90, 52
FH, FW = 720, 416
CELL = FH // LH  # output pixels per latent pixel (8)
TEMPO_SAMPLES = 35200
WIN = 320  # compressed samples per energy window
N_WIN = TEMPO_SAMPLES // WIN  # 110
TOK_ROWS, NA, CA = 14, 16, 384
ROW_WIN = 8  # energy windows per token block: 2,560 compressed = 3,200 original samples
SUBS = 4  # frames per latent
SUB_WIN = ROW_WIN // SUBS  # energy windows per frame: 640 compressed = 800 original samples
DEC_IN = 36
PAINT_H, PAINT_W = FH // 2, FW // 2  # the layers are painted at half size, then upsampled
RAMP = 2.5  # output pixels over which a shape's edge goes from clear to solid

# The encoder sees the compressed speech times 3; an RMS above this floor opens
# the mouth, fully at about 0.38 (speech peaking at 0.7 sits around 0.25).
LOUD_FLOOR = 0.05
LOUD_GAIN = 3.0

DEFAULT_TEXT = ("Hello! I am a little demo avatar, drawn by a script. "
                "My mouth opens when I speak, and closes when I pause.")

# -- the drawing: shapes as signed distances (positive inside) ----------------------


def _grid():
    # Latent pixel centres in output pixels (the decoder's upsampling uses
    # half-pixel centres, so latent (i, j) sits at output ((i + .5) * 8, (j + .5) * 8)).
    y = (np.arange(LH) + 0.5) * CELL
    x = (np.arange(LW) + 0.5) * CELL
    return np.meshgrid(x, y)


def _ellipse(X, Y, cx, cy, rx, ry, angle=0.0):
    """Smooth signed distance of an ellipse: exact on its outline, quadratic across it.

    A quadratic field survives bilinear upsampling far better than a cone, so
    small round shapes stay round.
    """
    c, s = np.cos(angle), np.sin(angle)
    dx, dy = X - cx, Y - cy
    u, v = c * dx + s * dy, -s * dx + c * dy
    k2 = (u / rx) ** 2 + (v / ry) ** 2
    k = np.sqrt(np.maximum(k2, 1e-12))
    # Gradient length of k^2 at the outline point on the same ray.
    g = 2.0 * np.sqrt((u / rx**2) ** 2 + (v / ry**2) ** 2) / k
    g = np.where(k2 < 1e-12, 2.0 / max(rx, ry), g)
    return (1.0 - k2) / g


def _box(X, Y, x0, y0, x1, y1, r):
    """Signed distance of a rounded rectangle."""
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r
    qx, qy = np.abs(X - cx) - hx, np.abs(Y - cy) - hy
    outside = np.hypot(np.maximum(qx, 0), np.maximum(qy, 0))
    inside = np.minimum(np.maximum(qx, qy), 0)
    return -(outside + inside - r)


def _solid(sd):
    """Latent value of a crisp shape: the decoder clips it to 0..1 after upsampling."""
    return 0.5 + sd / RAMP


def _soft(sd, width, strength):
    """A soft patch: `strength` inside, fading out over `width` pixels towards its outline."""
    return strength * np.clip(sd / width, 0.0, 1.0)


# Channel of each shape in the latent.
BG, SHIRT, HAIR_BACK, FACE, SHADE, BLUSH, BROWS, WHITES = 0, 1, 2, 3, 4, 5, 6, 7
IRIS, PUPIL, SPARKLE, LIPS, MOUTH, TONGUE, TEETH, FRINGE = 8, 9, 10, 11, 12, 13, 14, 15

# The blink clock lives in one latent pixel that paints nothing: far outside
# the shirt, where no value near this one can reach the screen.
COUNTER = (SHIRT, 0, 0)
COUNTER_BASE = -1000.0
# The mouth openings of a latent's four frames, each kept as OPENING_BASE +
# opening in the pixels beside the clock.
OPENINGS = (SHIRT, 0, slice(1, 1 + SUBS))
OPENING_BASE = -1000.0
BLINK_CYCLE = 30  # latents (6 s) per cycle of the clock
BLINK_AT = (12, 29)  # the clock's counts at which the eyes shut

# (channel, RGB 0..1) in painting order, after the background.
TOP, BOTTOM = (0.93, 0.90, 0.84), (0.62, 0.74, 0.86)
LAYERS = [
    (HAIR_BACK, (0.30, 0.18, 0.11)),
    (FACE, (0.96, 0.80, 0.67)),
    (SHADE, (0.78, 0.55, 0.45)),
    (SHIRT, (0.16, 0.42, 0.58)),
    (BLUSH, (0.94, 0.52, 0.52)),
    (BROWS, (0.24, 0.14, 0.08)),
    (WHITES, (0.98, 0.98, 0.96)),
    (IRIS, (0.22, 0.47, 0.66)),
    (PUPIL, (0.06, 0.06, 0.09)),
    (SPARKLE, (1.0, 1.0, 1.0)),
    (LIPS, (0.80, 0.36, 0.38)),
    (MOUTH, (0.32, 0.07, 0.09)),
    (TONGUE, (0.86, 0.42, 0.46)),
    (TEETH, (0.97, 0.96, 0.92)),
    (FRINGE, (0.30, 0.18, 0.11)),
]


def face_latent(opening: float = 0.0, blink: float = 0.0) -> np.ndarray:
    """The face with its mouth open by `opening` (0 closed, 1 wide) and its eyes
    closed by `blink` (0 open, 1 shut), 16 x 90 x 52 float32."""
    X, Y = _grid()
    o, b = float(opening), float(blink)
    lat = np.zeros((LC, LH, LW), np.float64)
    lat[BG] = Y / FH  # background: top colour to bottom colour

    cx = FW / 2
    jaw = 12.0 * o
    oval = _ellipse(X, Y, cx, 330 + jaw / 2, 120, 155 + jaw / 2)
    face = np.maximum.reduce([
        oval,
        _ellipse(X, Y, cx - 120, 342, 17, 30),  # ears
        _ellipse(X, Y, cx + 120, 342, 17, 30),
        _box(X, Y, cx - 40, 420, cx + 40, 590, 10),  # neck
    ])
    lat[FACE] = _solid(face)
    hair = _ellipse(X, Y, cx, 300, 140, 172)
    lat[HAIR_BACK] = _solid(np.maximum(hair, _box(X, Y, cx - 140, 300, cx + 140, 430, 40)))
    wave_edge = 232 + 14 * np.cos((X - cx) / 46 * np.pi) - Y
    lat[FRINGE] = _solid(np.minimum(hair, wave_edge))
    lat[SHIRT] = _solid(_ellipse(X, Y, cx, 760, 225, 200))

    # Shading: the face darkens towards its outline, under the nose and on the
    # neck under the chin.
    shade = np.maximum.reduce([
        0.32 * np.clip(1 - face / 34, 0, 1),
        _soft(_ellipse(X, Y, cx, 380, 14, 8), 6, 0.45),
        np.minimum(0.5 * np.clip(1 + oval / 40, 0, 1), _solid(-oval)),
    ])
    lat[SHADE] = np.minimum(shade, np.maximum(_solid(face), 0))
    lat[BLUSH] = np.maximum(_soft(_ellipse(X, Y, cx - 68, 392, 26, 18), 18, 0.35),
                            _soft(_ellipse(X, Y, cx + 68, 392, 26, 18), 18, 0.35))

    lift = 5.0 * o
    lat[BROWS] = _solid(np.maximum(_ellipse(X, Y, cx - 48, 282 - lift, 30, 6.5, 0.12),
                                   _ellipse(X, Y, cx + 48, 282 - lift, 30, 6.5, -0.12)))
    # Eye centres sit on latent pixel centres, so the small round shapes keep
    # their peak.
    ex, ey = (cx - 48, cx + 48), 324
    whites = [_ellipse(X, Y, x, ey, 26, 17) for x in ex]
    shut = [_ellipse(X, Y, x, ey, 26, 1.5) - 4 for x in ex]  # the white squeezed away
    eye = np.maximum(*whites)
    iris = np.maximum(*[np.minimum(_ellipse(X, Y, x, ey, 13.5, 13.5), w) for x, w in zip(ex, whites)])
    pupil = np.maximum(*[_ellipse(X, Y, x, ey, 6.5, 6.5) for x in ex])
    sparkle = np.maximum(*[_ellipse(X, Y, x + 5, ey - 5, 3.2, 3.2) for x in ex])
    lashes = np.maximum(*[_ellipse(X, Y, x, ey, 27, 2.4) for x in ex])  # a shut eye's line
    lat[WHITES] = _solid((1 - b) * eye + b * np.maximum(*shut))
    lat[IRIS] = _solid((1 - b) * iris + b * np.minimum(iris, np.maximum(*shut)))
    lat[PUPIL] = _solid((1 - b) * pupil + b * lashes)  # the pupil's dark turns into the lash line
    lat[SPARKLE] = _solid(sparkle - 24 * b)

    my = 420.0  # a latent pixel centre row: the closed mouth's line is sampled at its middle
    lips = _ellipse(X, Y, cx, my + 8 * o, 36 + 3 * o, 10 + 15 * o)
    lat[LIPS] = _solid(lips)
    inner = _ellipse(X, Y, cx, my + 9 * o, 27 + 4 * o, 3.5 + 15 * o)
    lat[MOUTH] = _solid(inner)
    open_inner = _ellipse(X, Y, cx, my + 9, 31, 18.5)
    closed_by = 16.0 * (1 - o)  # teeth and tongue retreat into the closed mouth
    lat[TEETH] = _solid(np.minimum(open_inner, (my + 1) - Y) - closed_by)
    lat[TONGUE] = _solid(np.minimum(open_inner, _ellipse(X, Y, cx, my + 27, 20, 12)) - closed_by)
    lat[COUNTER] = COUNTER_BASE  # the blink clock starts at 0
    lat[OPENINGS] = OPENING_BASE  # the latent's own mouth is closed: the decoder opens it
    return lat.astype(np.float32)


def canon_latent() -> np.ndarray:
    """The identity's canonical latent: the face at rest."""
    return face_latent()


def mouth_mask() -> np.ndarray:
    """What one unit of loudness adds to the latent (every shape is linear in the opening)."""
    return (face_latent(1.0).astype(np.float64) - face_latent()).astype(np.float32)


def blink_mask() -> np.ndarray:
    """What a shut eye adds to the latent."""
    return (face_latent(0.0, 1.0).astype(np.float64) - face_latent()).astype(np.float32)


def _counter_one_hot() -> np.ndarray:
    e = np.zeros((LC, LH, LW), np.float32)
    e[COUNTER] = 1.0
    return e


# -- the five signatures -------------------------------------------------------------


def _enc(m):
    g = W.Graph(m, "enc")
    x = g.input("args_0", (1, TEMPO_SAMPLES))
    sq = g.op("MUL", [x, x], (1, TEMPO_SAMPLES))
    g.finish(g.mean(g.reshape(sq, (1, N_WIN, WIN)), [2], (1, N_WIN)))


def _tok(m):
    g = W.Graph(m, "tok14")
    x = g.input("args_0", (1, N_WIN))
    # Mean square of each frame's windows. The window holds 55 frames; the
    # last block's last frame lies past it and takes the loudness of the one
    # before.
    w = np.zeros((TOK_ROWS * SUBS, N_WIN), np.float32)
    for r in range(TOK_ROWS):
        for p in range(SUBS):
            lo = min(r * ROW_WIN + p * SUB_WIN, N_WIN - SUB_WIN)
            w[r * SUBS + p, lo : lo + SUB_WIN] = 1.0 / SUB_WIN
    ms = g.fc(x, w, (1, TOK_ROWS * SUBS))
    rms = g.op("SQRT", [ms], (1, TOK_ROWS * SUBS))
    lin = g.op("MUL", [rms, g.scalar(LOUD_GAIN)], (1, TOK_ROWS * SUBS))
    lin = g.op("ADD", [lin, g.scalar(-LOUD_GAIN * LOUD_FLOOR)], (1, TOK_ROWS * SUBS))
    opening = g.op("RELU_0_TO_1", [lin], (1, TOK_ROWS * SUBS))
    # Token block r: rows 4p to 4p + 3 hold the opening of its frame p.
    t = g.reshape(opening, (1, TOK_ROWS, SUBS, 1))
    t = g.tile(t, [1, 1, 1, NA // SUBS * CA], (1, TOK_ROWS, SUBS, NA // SUBS * CA))
    g.finish(g.reshape(t, (1, TOK_ROWS, NA, CA)))


def _step(m):
    g = W.Graph(m, "step")
    h = g.input("args_0", (1, LC, 16, LH, LW))
    a = g.input("args_1", (1, NA, CA))
    one = (1, 1, 1, 1)
    shape = (1, LC, LH, LW)
    rows = g.reshape(a, (1, SUBS, NA // SUBS * CA))
    openings = g.reshape(g.mean(rows, [2], (1, SUBS)), (1, 1, 1, SUBS))
    # The blink clock: the newest latent of the history holds its count.
    last = g.slice(h, [0, COUNTER[0], 15, COUNTER[1], COUNTER[2]], [1, 1, 1, 1, 1])
    count = g.op("ADD", [g.reshape(last, one), g.scalar(1.0 - COUNTER_BASE)], one)
    count = g.op("FLOOR_MOD", [count, g.scalar(float(BLINK_CYCLE))], one)
    shut = None
    for at in BLINK_AT:  # 1 where the count is `at`, else 0
        near = g.op("ABS", [g.op("ADD", [count, g.scalar(-float(at))], one)], one)
        hit = g.op("RELU", [g.op("SUB", [g.scalar(1.0), near], one)], one)
        shut = hit if shut is None else g.op("ADD", [shut, hit], one)
    # The openings go into their pixels (on top of OPENING_BASE in the face).
    ch, row, cols = OPENINGS
    pads = [[0, 0], [ch, LC - ch - 1], [row, LH - row - 1], [cols.start, LW - cols.stop]]
    lat = g.op("ADD", [g.const(canon_latent()[None]),
                       g.op("PAD", [openings, g.const(np.int32(pads))], shape)], shape)
    lat = g.op("ADD", [lat, g.op("MUL", [g.const(blink_mask()[None]), shut], shape)], shape)
    g.finish(g.op("ADD", [lat, g.op("MUL", [g.const(_counter_one_hot()[None]), count], shape)], shape))


def _dec(m, name, b):
    g = W.Graph(m, name)
    x = g.input("args_0", (b, DEC_IN, LH, LW))
    lat = g.slice(x, [0, 0, 0, 0], [b, LC, LH, LW])
    prev = g.slice(x, [0, LC, 0, 0], [b, LC, LH, LW])
    code = g.slice(x, [0, 2 * LC, 0, 0], [b, 4, LH, LW])
    # Sub-frame p shows the latent (p + 1) / 4 of the way from the previous one.
    w = g.sum(g.op("MUL", [code, g.const(np.float32([0.25, 0.5, 0.75, 1.0]).reshape(1, 4, 1, 1))],
                   (b, 4, LH, LW)), [1], (b, 1, LH, LW), keep=True)
    step = g.op("MUL", [g.op("SUB", [lat, prev], (b, LC, LH, LW)), w], (b, LC, LH, LW))
    f = g.op("ADD", [prev, step], (b, LC, LH, LW))
    # The mouth of this sub-frame's own frame: its opening, picked from the
    # latent's four by the code, times the mouth mask.
    ch, row, cols = OPENINGS
    kept = g.reshape(g.slice(lat, [0, ch, row, cols.start], [b, 1, 1, SUBS]), (b, SUBS, 1, 1))
    pick = g.op("MUL", [g.op("ADD", [kept, g.scalar(-OPENING_BASE)], (b, SUBS, 1, 1)),
                        g.slice(code, [0, 0, 0, 0], [b, SUBS, 1, 1])], (b, SUBS, 1, 1))
    opening = g.sum(pick, [1], (b, 1, 1, 1), keep=True)
    f = g.op("ADD", [f, g.op("MUL", [g.const(mouth_mask()[None]), opening], (b, LC, LH, LW))],
             (b, LC, LH, LW))
    nhwc = g.op("TRANSPOSE", [f, g.const(np.int32([0, 2, 3, 1]))], (b, LH, LW, LC))
    up = g.resize_bilinear(nhwc, (b, PAINT_H, PAINT_W, LC))
    masks = g.op("RELU_0_TO_1", [up], (b, PAINT_H, PAINT_W, LC))

    def mask(ch):
        one = g.slice(masks, [0, 0, 0, ch], [b, PAINT_H, PAINT_W, 1])
        return g.reshape(one, (b, 1, PAINT_H, PAINT_W))  # same bytes, channel-first

    shape = (b, 3, PAINT_H, PAINT_W)
    top = np.float32(TOP).reshape(1, 3, 1, 1)
    bottom = np.float32(BOTTOM).reshape(1, 3, 1, 1)
    img = g.op("ADD", [g.op("MUL", [mask(BG), g.const(bottom - top)], shape), g.const(top)], shape)
    for ch, rgb in LAYERS:
        towards = g.op("SUB", [g.const(np.float32(rgb).reshape(1, 3, 1, 1)), img], shape)
        img = g.op("ADD", [img, g.op("MUL", [towards, mask(ch)], shape)], shape)
    planes = g.reshape(img, (b * 3, PAINT_H, PAINT_W, 1))
    full = g.resize_bilinear(planes, (b * 3, FH, FW, 1))
    g.finish(g.reshape(full, (b, 3, FH, FW)))


def build_model() -> bytes:
    """The combined model: all five signatures in one .tflite file."""
    m = W.Model("orvane demo avatar")
    _enc(m)
    _tok(m)
    _step(m)
    _dec(m, "dec16", 16)
    _dec(m, "dec8", 8)
    return m.pack()


def color_json() -> bytes:
    """A gentle contrast curve, as the bundle's colour correction."""
    v = np.arange(256) / 255.0
    curve = np.clip(np.round(255 * (v + 0.06 * np.sin(2 * np.pi * v))), 0, 255).astype(int)
    return json.dumps({"lut": [curve.tolist()] * 3}).encode()


# -- the container -------------------------------------------------------------------


def write_imx(path, members) -> Path:
    """IMX container: b"IMX\\0", 2 reserved bytes, uint16 count, then per member
    uint16 name length, name, uint64 offset, uint64 size; the data after the table."""
    path = Path(path)
    table_size = 8 + sum(2 + len(n.encode()) + 16 for n, _ in members)
    table = [b"IMX\x00", b"\x00\x00", struct.pack("<H", len(members))]
    offset = table_size
    for name, data in members:
        raw = name.encode()
        table.append(struct.pack("<H", len(raw)) + raw + struct.pack("<QQ", offset, len(data)))
        offset += len(data)
    tmp = path.with_name(path.name + ".tmp")
    with open(tmp, "wb") as f:
        f.write(b"".join(table))
        for _, data in members:
            f.write(data)
    os.replace(tmp, path)
    return path


def write_avatar(path, *, color: bool = True) -> Path:
    """Write the demo avatar as an IMX container at `path`."""
    manifest = {"engine": "ondrel2", "name": "orvane demo avatar",
                "note": "hand-drawn LiteRT models made by examples/demo_avatar.py"}
    members = [
        ("manifest.json", json.dumps(manifest, indent=1).encode()),
        ("canon.bin", canon_latent().astype("<f4").tobytes()),
        ("combined_litert.tflite", build_model()),
    ]
    if color:
        members.append(("color.json", color_json()))
    return write_imx(path, members)


# -- the speech ----------------------------------------------------------------------


def _resample(x: np.ndarray, rate: int) -> np.ndarray:
    if rate == SR:
        return x
    n = int(round(len(x) * SR / rate))
    # Averaging over the source samples that fall into each output sample keeps
    # the downsampled speech free of the worst aliasing.
    if rate > SR:
        k = int(np.ceil(rate / SR))
        x = np.convolve(x, np.ones(k) / k, mode="same")
    return np.interp(np.arange(n) * (rate / SR), np.arange(len(x)), x)


def _read_wav(path) -> tuple[np.ndarray, int]:
    with wave.open(str(path), "rb") as w:
        if w.getsampwidth() != 2:
            raise ValueError(f"{path}: expected 16-bit samples")
        pcm = np.frombuffer(w.readframes(w.getnframes()), "<i2").astype(np.float64) / 32768.0
        ch = w.getnchannels()
        return pcm.reshape(-1, ch).mean(axis=1), w.getframerate()


def write_wav(path, samples: np.ndarray) -> Path:
    pcm = (np.clip(samples, -1.0, 1.0) * 32767).astype("<i2")
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(SR)
        w.writeframes(pcm.tobytes())
    return Path(path)


def espeak_speech(text: str) -> np.ndarray | None:
    """`text` spoken by espeak-ng at 16 kHz, or None when it is not installed."""
    exe = shutil.which("espeak-ng")
    if exe is None:
        return None
    with tempfile.TemporaryDirectory() as d:
        raw = os.path.join(d, "speech.wav")
        # The text goes on stdin, never on the command line: it cannot become an option.
        subprocess.run([exe, "-v", "en-us", "-s", "145", "-w", raw, "--stdin"],
                       input=text.encode("utf-8"), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        x, rate = _read_wav(raw)
    x = _resample(x, rate)
    return (0.7 / max(np.abs(x).max(), 1e-6)) * x


def synth_speech(seconds: float = 6.0, seed: int = 7) -> np.ndarray:
    """Voiced syllables with pauses: a buzzing vowel-like sound whose loudness comes and goes."""
    rng = np.random.default_rng(seed)
    out = [np.zeros(int(0.4 * SR))]
    total = len(out[0])
    while total < seconds * SR:
        for _ in range(rng.integers(2, 5)):  # a word of a few syllables
            n = int(rng.uniform(0.14, 0.26) * SR)
            t = np.arange(n) / SR
            f0 = rng.uniform(105, 150) * (1 + 0.1 * np.sin(2 * np.pi * 3 * t))
            phase = 2 * np.pi * np.cumsum(f0) / SR
            voice = sum(np.sin(k * phase) / k for k in range(1, 12))  # a buzz rich in harmonics
            formant = np.sin(2 * np.pi * rng.uniform(500, 900) * t)
            env = np.clip(np.sin(np.pi * t / t[-1]), 0.0, 1.0) ** 1.5
            out.append(0.35 * env * voice * (0.7 + 0.3 * formant))
            out.append(np.zeros(int(rng.uniform(0.02, 0.06) * SR)))
        out.append(np.zeros(int(rng.uniform(0.25, 0.5) * SR)))  # a pause between words
        total = sum(len(a) for a in out)
    x = np.concatenate(out + [np.zeros(int(0.3 * SR))])
    return 0.7 * x / np.abs(x).max()


def write_speech(path, text: str = DEFAULT_TEXT, *, use_espeak: bool = True) -> tuple[Path, str]:
    """Write the demo speech; returns its path and where it came from ("espeak-ng" or "synth")."""
    x = espeak_speech(text) if use_espeak else None
    source = "espeak-ng"
    if x is None:
        x, source = synth_speech(), "synth"
    return write_wav(path, x), source


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description="Build the demo ondrel2 avatar and its speech.")
    ap.add_argument("out_dir", help="folder to write demo_avatar.imx and speech.wav into")
    ap.add_argument("--text", default=DEFAULT_TEXT, help="what the avatar says (espeak-ng)")
    ap.add_argument("--no-espeak", action="store_true", help="synthesise the speech even when espeak-ng is there")
    ap.add_argument("--no-color", action="store_true", help="leave color.json out of the avatar")
    args = ap.parse_args(argv)
    out = Path(args.out_dir)
    out.mkdir(parents=True, exist_ok=True)
    avatar = write_avatar(out / "demo_avatar.imx", color=not args.no_color)
    speech, source = write_speech(out / "speech.wav", args.text, use_espeak=not args.no_espeak)
    with wave.open(str(speech), "rb") as w:
        secs = w.getnframes() / w.getframerate()
    print(f"avatar: {avatar} ({avatar.stat().st_size / 1e6:.1f} MB)")
    print(f"speech: {speech} ({secs:.2f} s, {source})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
