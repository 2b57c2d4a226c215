"""Writes the small seed corpus of every fuzz target: a few well-formed inputs
and a few near misses each, so that the fuzzer starts inside the formats.

    python fuzz/make_seeds.py OUT_DIR        (one directory per target)

Only the standard library is used.
"""

import hashlib
import io
import json
import math
import os
import struct
import sys
import zipfile


def imx(members, count=None, cut=None):
    """An IMX container: magic, 2 bytes unread, entry count, the table
    (name length, name, offset, size), then the members' bytes."""
    table_len = sum(2 + len(n.encode()) + 16 for n, _ in members)
    offset = 8 + table_len
    table, body = b"", b""
    for name, data in members:
        raw = name.encode()
        table += struct.pack("<H", len(raw)) + raw + struct.pack("<QQ", offset + len(body), len(data))
        body += data
    out = b"IMX\0" + b"\0\0" + struct.pack("<H", len(members) if count is None else count) + table + body
    return out if cut is None else out[:cut]


def zipped(members, method=zipfile.ZIP_DEFLATED, comment=b""):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as z:
        for name, data in members:
            z.writestr(name, data)
        z.comment = comment
    return buf.getvalue()


CANON = struct.pack("<4f", 0.25, -0.5, 1.0, 0.0)
MANIFEST = json.dumps({"engine": "ondrel2", "members_sha256": {"canon.bin": "00"}}).encode()
COLOR_GB = json.dumps({"gain": [1.0, 0.9, 1.1], "bias": [0.0, 0.01, -0.02]}).encode()
COLOR_LUT = json.dumps({"lut": [list(range(256)), [255 - v for v in range(256)], [v // 2 for v in range(256)]]}).encode()
BUNDLE = [("canon.bin", CANON), ("manifest.json", MANIFEST), ("nested/dir/color.json", COLOR_GB)]


def bundles():
    whole = imx(BUNDLE)
    return {
        "imx": {
            "bundle": whole,
            "cut_table": imx(BUNDLE, cut=20),
            "count_too_big": imx(BUNDLE, count=40),
            "far_member": b"IMX\0\0\0\1\0" + struct.pack("<H", 9) + b"canon.bin" + struct.pack("<QQ", 2**63 - 1, 2**64 - 1),
            "bad_utf8_name": b"IMX\0\0\0\1\0" + struct.pack("<H", 2) + b"\xff\xfe" + struct.pack("<QQ", 0, 4),
        },
        "zip": {
            "deflated": zipped(BUNDLE),
            "stored": zipped(BUNDLE, zipfile.ZIP_STORED),
            "comment": zipped(BUNDLE[:1], comment=b"made for the fuzzer"),
            "empty": zipped([]),
            "repetitive": zipped([("canon.bin", b"\0" * 4096)]),
        },
    }


def colors():
    return {
        "gain_bias": COLOR_GB,
        "lut": COLOR_LUT,
        "lut_short_row": json.dumps({"lut": [[1, 2, 3]] * 3}).encode(),
        "gain_nan": b'{"gain": [NaN, 1, 1], "bias": [0, 0, 0]}',
        "neither": b'{"kind": "lut"}',
        "not_object": b"[1, 2, 3]",
    }


def manifests():
    variant = hashlib.sha256(b"variant").hexdigest()  # the fuzz bundle's variant file
    combined = hashlib.sha256(b"combined").hexdigest()
    bound = {
        "members_sha256": {"combined_litert_q8gd.tflite": variant, "combined_litert.tflite": combined},
        "litert_q8gd": {"sha256": variant, "base_member": "combined_litert.tflite", "base_sha256": combined,
                        "gate": {"runtime": "1.2.3"}},
        "dependencies": "ab" * 32,
    }
    stale = json.loads(json.dumps(bound))
    stale["litert_q8gd"]["base_sha256"] = "0" * 64
    regated = json.loads(json.dumps(bound))
    regated["litert_q8gd"]["gate"]["runtime"] = ["1", {"x": None}]
    return {
        "bound": json.dumps(bound).encode(),
        "stale": json.dumps(stale).encode(),
        "other_runtime": json.dumps(regated).encode(),
        "wrong_level": json.dumps({"members_sha256": [1], "litert_q8gd": 5}).encode(),
        "not_utf8": b'{"members_sha256": "\xc3\x28"}',
        "empty": b"{}",
    }


def host_jsons():
    head = {"p": 3, "nk": 1, "S": 8, "D": 4, "pf": 3, "nkf": 2, "ncode": 4, "Lc": 3, "eps": 0.01, "hid_shape": [1, 6]}
    graphs = {r: r + ".onnx" for r in ("enc_trunk", "enc_head", "det", "det_flow", "head_ctx", "head_draw",
                                       "motion", "lite")}
    base = {"R": 16, "trunk_crop_r": 16, "det_F": 4, "det_window": 8, "head": head, "st_n": 2,
            "e3_cal": {"k": 1.0}, "graphs": graphs, "det_flow_D": 2}
    legacy = dict(base)
    legacy.pop("trunk_crop_r")
    texts = dict(base, R="16", st_n=2.9, det_window=" 8 ")
    return {
        "pack": json.dumps(base, indent=1).encode(),
        "legacy_trunk": json.dumps(legacy).encode(),
        "text_numbers": json.dumps(texts).encode(),
        "many_layers": json.dumps(dict(base, st_n=10**12)).encode(),
        "absolute_graph": json.dumps(dict(base, graphs=dict(graphs, motion="/abs/motion.onnx"))).encode(),
        "not_object": b"[]",
    }


IDENTITY_MEMBERS = ["src_kp_c", "src_R", "src_exp", "src_t", "src_scale", "src_x_s", "idv", "pose", "shift",
                    "e_img", "xcal_m", "bank_key", "bank_sd", "bank_proj", "bank_mu", "bank_roi", "eb_roi",
                    "g_src", "g_f32", "g_f128", "x_s_t", "b_rgb", "b_mask", "b_x", "b_f32", "e_rgb", "e_mL",
                    "e_mR", "e_x"]
F16, F32, F64, I64 = 9, 10, 11, 4  # dtype codes of the fuzz target's order


def identity(dtype_of, shape_of, layout=0, values=(0.5, -1.0, 2.0, 0.0)):
    out = b""
    for name in IDENTITY_MEMBERS:
        shape = shape_of(name)
        out += bytes([dtype_of(name), len(shape)]) + bytes(shape) + bytes([layout])
    return out + struct.pack("<%dd" % len(values), *values)


def identities():
    def shapes(name):
        if name in ("src_scale", "shift"):
            return [1]
        if name == "g_src":
            return [1, 3, 6, 5]
        if name in ("xcal_m", "bank_proj", "bank_mu"):
            return [0]
        return [2, 3]

    return {
        "float64": identity(lambda n: F64, shapes),
        "float32": identity(lambda n: F32, shapes),
        "half_image": identity(lambda n: F16 if n == "g_src" else F64, shapes),
        "reversed": identity(lambda n: F32, shapes, layout=1),
        "fortran": identity(lambda n: F64, shapes, layout=3),
        "ints": identity(lambda n: I64, shapes),
        "wrong_rank": identity(lambda n: F64, lambda n: [4] if n != "src_scale" else [1]),
    }


def request(*parts):
    return b"".join(parts)


def word(w):
    return struct.pack("<I", w)


def audio(samples):
    return word(len(samples)) + struct.pack("<%df" % len(samples), *samples)


FLUSH, RESET = word(0xFFFFFFFF), word(0xFFFFFFFE)


def streams():
    tone = [0.5 * math.sin(i / 7.0) for i in range(200)]
    return {
        "audio_flush": request(audio(tone), FLUSH),
        "reset_between": request(audio(tone), FLUSH, RESET, audio(tone[:50]), FLUSH),
        "cut_block": request(audio(tone), word(400), struct.pack("<10f", *tone[:10])),
        "empty_blocks": request(word(0), word(0), FLUSH),
        "desync": request(audio(tone[:3]), word(16_777_217)),
        "largest_header": request(word(16_777_216)),
        "odd_values": request(audio([float("nan"), float("inf"), -float("inf"), 1e30, -1e30, 0.0]), FLUSH),
        "half_header": b"\x01\x00",
    }


def audios():
    floats = struct.pack("<8f", 1.0, -1.0, 0.5, -0.5, 2.0, -3.0, float("nan"), 1e-9)
    doubles = struct.pack("<6d", 1.0, -1.0, 0.5, -0.5, float("inf"), -float("inf"))
    ints = struct.pack("<8h", 0, 1, -1, 32767, -32768, 1000, -1000, 7)
    # dtype, rank, shape..., strides..., byte offset, resampled length (2 bytes), samples
    return {
        "int16_strided": bytes([0, 1, 4, 2, 1]) + struct.pack("<H", 11) + ints,
        "float32_2d": bytes([1, 2, 2, 4, 4, 1, 3]) + struct.pack("<H", 5) + floats,
        "float64_reversed": bytes([2, 1, 6, 0xFF, 1]) + struct.pack("<H", 3) + doubles,
        "float32_broadcast": bytes([1, 1, 8, 0, 5]) + struct.pack("<H", 16) + floats,
        "zero_dim": bytes([2, 0, 7]) + struct.pack("<H", 0) + doubles,
    }


def main(out):
    sets = dict(bundles())
    sets.update(color=colors(), manifest=manifests(), host_json=host_jsons(), identity=identities(),
                request_stream=streams(), audio=audios())
    for target, seeds in sets.items():
        d = os.path.join(out, target)
        os.makedirs(d, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
