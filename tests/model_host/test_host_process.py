"""The model host program end to end: real models, real bundles, real pipes."""

from __future__ import annotations

import hashlib
import json
import os
import struct
import subprocess
import sys
import zipfile

import pytest

from fixtures.host_bundles import (
    DASH,
    PREFIX,
    READY_NO_COLOR,
    audio,
    flush,
    header,
    host_bundle,
    parse_output,
    reset,
)
from orvane._ondrel2.hostcmd import host_command



def run_host(args, stdin: bytes = b"", timeout: float = 300.0, env=None):
    p = subprocess.run(args, input=stdin, capture_output=True, timeout=timeout, env=env)
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


def serve(bundle, stdin: bytes, *extra):
    return run_host(host_command(bundle, threads=2) + list(extra), stdin)


@pytest.fixture(scope="module", params=["combined", "split"])
def bundle(request, tmp_path_factory):
    return host_bundle(tmp_path_factory.mktemp("b"), request.param)


@pytest.fixture(scope="module")
def combined(tmp_path_factory):
    return host_bundle(tmp_path_factory.mktemp("c"), "combined")


def indices(records):
    return [i for i, _ in records]


def test_ready_line_log_order_and_first_chunk(bundle):
    # 25,600 samples in uneven blocks complete exactly the first chunk.
    status, out, err = serve(bundle, audio(10_000) + audio(0) + audio(15_600, 10_000))
    assert status == 0, err
    ready, records = parse_output(out)
    assert ready == READY_NO_COLOR
    assert indices(records) == list(range(3, 25))
    assert records[0][1] == records[1][1]  # the first image, written twice
    assert records[1][1] != records[2][1]
    lines = [ln for ln in err.splitlines() if ln.startswith(PREFIX)]
    assert lines[0] == f"{PREFIX}warming up identity={bundle} threads=2 ..."
    assert any(ln.startswith(PREFIX + "colour-correct:") for ln in lines)
    assert lines[-2].startswith(f"{PREFIX}ready 416x720 @20fps  model=")
    assert lines[-1] == f"{PREFIX}stdin closed {DASH} exiting"


@pytest.mark.parametrize("kind", ["lut", "gain_bias"])
def test_ready_line_names_the_colour_correction(tmp_path, kind):
    if kind == "lut":
        lut = [[255 - v for v in range(256)]] * 3
        table = bytes(b for row in lut for b in row)
        color = {"lut": lut}
    else:
        gain, bias = [1.0, 0.5, 2.0], [0.0, 10.0, -5.0]
        table = struct.pack("<3f", *gain) + struct.pack("<3f", *bias)
        color = {"gain": gain, "bias": bias}
    b = host_bundle(tmp_path, "combined", extra=[("color.json", json.dumps(color).encode())])
    status, out, err = serve(b, b"")
    assert status == 0, err
    want = ('READY {"fps":20,"width":416,"height":720,"sample_rate":16000,'
            f'"color":{{"kind":"{kind}","sha256":"{hashlib.sha256(table).hexdigest()}"}}}}\n').encode()
    assert out == want
    assert len(out) == {"lut": 161, "gain_bias": 167}[kind]


def test_chunks_flush_and_reset(combined):
    stdin = (
        audio(44_000)  # chunks 0 and 1: 54 records
        + flush()  # 55 frames of audio: the flush renders chunk 2, then the marker
        + flush()  # nothing due: the marker alone
        + reset()
        + audio(25_600)  # a new stream: indices from 3 again
    )
    status, out, err = serve(combined, stdin)
    assert status == 0, err
    _, records = parse_output(out)
    got = indices(records)
    assert got[:54] == list(range(3, 57))
    assert got[54:87] == list(range(57, 89)) + [-1]
    assert got[87] == -1
    assert got[88:] == list(range(3, 25))
    assert records[88][1] == records[89][1]


@pytest.mark.parametrize(
    "stdin, status, last_log, frames",
    [
        pytest.param(audio(100) + header(16_777_217) + flush(), 1,
                     f"bad step size 16777217 {DASH} protocol desync", 0, id="desync"),
        pytest.param(audio(100) + header(0xFFFFFFFD), 1,
                     f"bad step size 4294967293 {DASH} protocol desync", 0, id="desync-top"),
        pytest.param(audio(25_600) + audio(1000)[:-10], 0,
                     f"stdin closed {DASH} exiting", 22, id="eof-mid-block"),
        pytest.param(audio(25_600) + header(1000)[:2], 0,
                     f"stdin closed {DASH} exiting", 22, id="eof-mid-header"),
    ],
)
def test_desync_and_end_of_input(combined, stdin, status, last_log, frames):
    code, out, err = serve(combined, stdin)
    assert code == status, err
    ready, records = parse_output(out)
    assert ready == READY_NO_COLOR
    # Frames rendered before the end stay whole; nothing follows a desync.
    assert indices(records) == list(range(3, 3 + frames))
    assert err.rstrip("\n").splitlines()[-1] == PREFIX + last_log


@pytest.mark.parametrize(
    "shape, cpus, threads, split",
    [
        pytest.param("split", {0}, 16, "16 -> 1", id="two-files-capped-at-half-of-one-cpu"),
        pytest.param("split", {0, 1}, 1, None, id="two-files-within-half-kept"),
        pytest.param("combined", {0}, 16, None, id="one-file-never-capped"),
    ],
)
def test_two_model_files_share_the_processors(tmp_path, shape, cpus, threads, split):
    # The usable processors are those of the affinity mask (cgroup quotas can
    # only lower them, never below one).
    b = host_bundle(tmp_path, shape)
    p = subprocess.run(host_command(b, threads=threads), input=b"", capture_output=True, timeout=300,
                       preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    err = p.stderr.decode()
    assert p.returncode == 0, err
    assert p.stdout == READY_NO_COLOR
    lines = [ln[len(PREFIX):] for ln in err.splitlines() if ln.startswith(PREFIX)]
    assert lines[0] == f"warming up identity={b} threads={threads} ..."
    colour = next(i for i, ln in enumerate(lines) if ln.startswith("colour-correct:"))
    splits = [i for i, ln in enumerate(lines) if ln.startswith("2-interpreter split")]
    ready = next(i for i, ln in enumerate(lines) if ln.startswith("ready "))
    if split is None:
        assert splits == []
    else:
        assert [lines[i] for i in splits] == [f"2-interpreter split: threads {split} (<= cores/2)"]
        assert colour < splits[0] < ready


@pytest.mark.parametrize(
    "argv",
    [[], ["render-stream"], ["render-stream", "--engine"], ["-x", "", "--threads"]],
)
def test_no_bundle_is_a_usage_error(argv):
    status, out, err = run_host(host_command("x")[:3] + argv)
    assert status == 2
    assert out == b""
    assert err == (
        PREFIX + "usage: render_stream_model_host render-stream <bundle> "
        "[--engine <dir|.engine>] [--threads N]\n"
    )


def test_bad_thread_count_fails_before_loading(combined):
    status, out, err = run_host(host_command(combined) + ["--threads", "four"])
    assert status == 1
    assert out == b""
    assert "invalid literal for int() with base 10: 'four'" in err
    assert "warming up" not in err


def test_a_thread_count_that_is_not_utf8_is_quoted_as_given(combined):
    status, out, err = run_host(host_command(combined) + ["--threads", os.fsdecode(b"4\xff")])
    assert (status, out) == (1, b"")
    assert "invalid literal for int() with base 10: '4\\udcff'" in err


@pytest.mark.parametrize("token", [b"b", 4, None])
def test_main_takes_the_command_line_as_text(token):
    from orvane._ondrel2 import _model_host as mh

    with pytest.raises(TypeError, match="main\\(\\) takes the command line as text; got "):
        mh.main(["prog", "render-stream", token])
    assert mh.main([42]) == 2  # the program name is never looked at


def test_a_bundle_path_that_is_not_utf8_is_served(tmp_path):
    # Paths are bytes to the system: one that is not UTF-8 reaches the host
    # as surrogate escapes and must name the same directory.
    b = host_bundle(tmp_path, "combined", name=os.fsdecode(b"avatar-\xff"))
    status, out, err = serve(b, audio(25_600))
    assert status == 0, err
    ready, records = parse_output(out)
    assert ready == READY_NO_COLOR
    assert indices(records) == list(range(3, 25))


def test_refused_bundle_and_missing_signature_write_nothing(tmp_path):
    no_latent = tmp_path / "empty"
    no_latent.mkdir()
    status, out, err = serve(no_latent, audio(25_600))
    assert (status, out) == (3, b"")
    assert PREFIX + "FATAL: " in err

    lacking = host_bundle(tmp_path, "combined", omit=("dec8",))
    status, out, err = serve(lacking, audio(25_600))
    assert (status, out) == (1, b"")
    assert "LiteRT chain missing signature(s) " in err


# Native code in the host that prints to descriptor 1, before and after READY:
# a C printf at start-up and raw writes from inside the renderer.
_NOISY = r"""
import ctypes, os, sys
from orvane._ondrel2 import _model_host as m

libc = ctypes.CDLL(None)
real_cc, real_renderer = m.load_color_correct, m.Renderer

def load_color_correct(bundle):
    libc.printf(b"printf noise\n")
    libc.fflush(None)
    print("python print noise", flush=True)
    return real_cc(bundle)

class Renderer:
    def __init__(self, chain, cc):
        self._r = real_renderer(chain, cc)
        self.cc = self._r.cc
    def __getattr__(self, name):
        return getattr(self._r, name)
    def ready_chunks(self):
        os.write(1, b"os.write noise")
        return self._r.ready_chunks()

m.load_color_correct, m.Renderer = load_color_correct, Renderer
sys.exit(m.main())
"""


def test_prints_to_descriptor_one_cannot_corrupt_the_stream(combined):
    cmd = host_command(combined, threads=2)
    cmd[2] = _NOISY
    status, out, err = run_host(cmd, audio(25_600) + flush())
    assert status == 0, err
    ready, records = parse_output(out)
    assert ready == READY_NO_COLOR
    # 32 frames of audio: chunk 0 when it is in, chunk 1 at the flush.
    assert indices(records) == list(range(3, 57)) + [-1]
    for noise in ("printf noise", "python print noise", "os.write noise"):
        assert noise in err


# A policy module found on the path that prints while the host module loads:
# Python text, a raw write to descriptor 1 and C stdio that is only flushed at
# exit.
_NOISY_POLICY = """
import ctypes, os
print("print at import")
os.write(1, b"os.write at import\\n")
ctypes.CDLL(None).printf(b"printf at import\\n")
from orvane._ondrel2.shared_enc_dep import (SHARED_ENC_ID, base_sha256_of, dependency_store_dirs,
                                            store_candidates, verify_base)
"""


@pytest.mark.parametrize("unbuffered", ["", "1"], ids=["buffered", "unbuffered"])
@pytest.mark.parametrize("launcher", ["command", "console-script"])
def test_prints_while_the_host_loads_cannot_corrupt_the_stream(combined, tmp_path, launcher, unbuffered):
    (tmp_path / "shared_enc_dep.py").write_text(_NOISY_POLICY)
    if launcher == "command":
        cmd = host_command(combined, threads=2)
    else:
        script = os.path.join(os.path.dirname(sys.executable), "render_stream_model_host")
        if not os.path.exists(script):
            pytest.skip("the package's console script is not installed beside this interpreter")
        cmd = [script, "render-stream", str(combined), "--threads", "2"]
    env = dict(os.environ, PYTHONPATH=str(tmp_path), PYTHONUNBUFFERED=unbuffered)
    status, out, err = run_host(cmd, audio(25_600), env=env)
    assert status == 0, err
    ready, records = parse_output(out)
    assert ready == READY_NO_COLOR
    assert indices(records) == list(range(3, 25))
    for noise in ("print at import", "os.write at import", "printf at import"):
        assert noise in err


def _bad_crc(tmp_path):
    from fixtures.bundles import write_zip

    path = write_zip(tmp_path / "crc.zip", [("canon.bin", b"A" * 64)], compression=zipfile.ZIP_STORED)
    raw = bytearray(path.read_bytes())
    raw[raw.index(b"A" * 64) + 10] ^= 0xFF
    path.write_bytes(bytes(raw))
    return path


def _no_central_directory(tmp_path):
    from fixtures.bundles import write_zip

    path = write_zip(tmp_path / "cd.zip", [("canon.bin", b"c")])
    raw = bytearray(path.read_bytes())
    cd = raw.index(b"PK\x01\x02")
    raw[cd:cd + 4] = b"XXXX"
    path.write_bytes(bytes(raw))
    return path


def _bad_imx_name(tmp_path):
    from fixtures.bundles import write_imx

    return write_imx(tmp_path / "name.imx", [(b"\xffcanon.bin", 8, 0)])


def _cut_imx_table(tmp_path):
    from fixtures.bundles import write_imx

    return write_imx(tmp_path / "cut.imx", [("canon.bin", b"c")], count=3)


def _garbage_model(tmp_path):
    from fixtures.bundles import write_zip
    from fixtures.host_bundles import canon_bytes

    return write_zip(tmp_path / "model.zip", [("canon.bin", canon_bytes()), ("combined_litert.tflite", b"not a model")])


@pytest.mark.parametrize(
    "damaged, error, says",
    [
        (_bad_crc, "BadZipFile", "the zip archive is damaged (BadZipFile: Bad CRC-32 for file 'canon.bin')"),
        (_no_central_directory, "BadZipFile", "the zip archive is damaged (BadZipFile: "),
        (_bad_imx_name, "UnicodeDecodeError", "an IMX entry name is not UTF-8 (UnicodeDecodeError: 'utf-8' codec "
                                              "can't decode byte 0xff in position 0: invalid start byte)"),
        (_cut_imx_table, "error", "the IMX table is cut short (error: unpack requires a buffer of 2 bytes)"),
        # LiteRT's own error about the staged copy: the line still names the bundle.
        (_garbage_model, "ValueError", "ValueError: "),
    ],
    ids=["bad-crc", "no-central-directory", "imx-name-not-utf8", "imx-table-cut", "not-a-model"],
)
def test_a_damaged_bundle_is_named_in_one_log_line(tmp_path, damaged, error, says):
    b = damaged(tmp_path)
    status, out, err = serve(b, b"")
    assert (status, out) == (1, b"")
    named = [ln for ln in err.splitlines() if ln.startswith(f"{PREFIX}cannot serve ")]
    assert len(named) == 1, err
    assert named[0].startswith(f"{PREFIX}cannot serve {b}: {says}")
    # The error itself still ends the host, with its traceback.
    assert "Traceback (most recent call last)" in err
    assert err.splitlines()[-1].split(":")[0].endswith(error)
