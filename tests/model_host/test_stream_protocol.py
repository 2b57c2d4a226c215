"""The protocol's byte streams as module values: the stream functions on
patched streams, and the request loop served through Python stream objects,
byte for byte what the program writes through its real pipes."""

from __future__ import annotations

import io
import os
import struct
import subprocess
import sys
import threading

import pytest

from fixtures.host_bundles import (
    DASH,
    PREFIX,
    FRAME_BYTES,
    READY_NO_COLOR,
    audio,
    flush,
    header,
    host_bundle,
    parse_output,
    reset,
)
from orvane._ondrel2 import _model_host as m
from orvane._ondrel2.hostcmd import host_command

RECORD = 4 + FRAME_BYTES


class Recording(io.BytesIO):
    """A BytesIO that notes every read size, written object and flush."""

    def __init__(self, data: bytes = b""):
        super().__init__(data)
        self.reads, self.written, self.flushes = [], [], []

    def read(self, n=-1):
        self.reads.append(n)
        return super().read(n)

    def write(self, b):
        self.written.append(b)
        return super().write(b)

    def flush(self):
        self.flushes.append(self.tell())
        super().flush()


class NothingYet(io.RawIOBase):
    """A non-blocking input with no bytes ready: read gives None."""

    def readable(self):
        return True

    def read(self, n=-1):
        return None


@pytest.mark.parametrize(
    "data, sizes, want, left",
    [
        pytest.param(b"abcdef", [4], [b"abcd"], b"ef", id="whole"),
        pytest.param(b"abcdef", [4, 4], [b"abcd", None], b"", id="short-read-drops-the-rest"),
        pytest.param(b"abc", [3, 1], [b"abc", None], b"", id="end-at-a-boundary"),
        pytest.param(b"", [4], [None], b"", id="empty"),
        pytest.param(b"abc", [0], [None], b"abc", id="nothing-asked-is-nothing-given"),
    ],
)
def test_read_exact_one_request_none_when_short(monkeypatch, data, sizes, want, left):
    stream = Recording(data)
    monkeypatch.setattr(m, "_IN", stream)
    assert [m.read_exact(n) for n in sizes] == want
    assert stream.reads == sizes  # exactly one read request of the asked size each
    assert stream.read() == left


def test_read_exact_takes_a_stream_with_nothing_ready_as_the_end(monkeypatch):
    monkeypatch.setattr(m, "_IN", NothingYet())
    assert m.read_exact(4) is None


def test_write_frame_hands_over_the_buffer_itself_without_flushing(monkeypatch):
    out = Recording()
    monkeypatch.setattr(m, "_OUT", out)
    rgb = memoryview(bytes(range(256)) * 3).toreadonly()
    m.write_frame(3, rgb)
    m.write_frame(-1, b"")
    assert out.written[0] == b"\x03\x00\x00\x00"
    assert out.written[1] is rgb
    assert out.written[2:] == [b"\xff\xff\xff\xff", b""]
    assert out.flushes == []
    assert out.getvalue() == b"\x03\x00\x00\x00" + bytes(rgb) + b"\xff\xff\xff\xff"


class Trickle(io.RawIOBase):
    """A raw output that takes at most 7 bytes per write and says so."""

    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        taken = bytes(b)[:7]
        self.data += taken
        return len(taken)


def test_write_frame_and_emit_finish_records_on_a_stream_that_takes_part(monkeypatch):
    out = Trickle()
    monkeypatch.setattr(m, "_OUT", out)
    img = bytes(range(50))
    m.write_frame(3, img)
    m.emit([(4, memoryview(img)[::-1].toreadonly())])  # a strided view goes whole too
    assert bytes(out.data) == struct.pack("<i", 3) + img + struct.pack("<i", 4) + img[::-1]


@pytest.mark.parametrize("idx", [2**31, -(2**31) - 1, 1.5, "3"])
def test_write_frame_refuses_an_index_outside_int32(monkeypatch, idx):
    out = Recording()
    monkeypatch.setattr(m, "_OUT", out)
    with pytest.raises(struct.error):
        m.write_frame(idx, b"x")
    assert out.getvalue() == b""


def test_emit_writes_each_pair_then_flushes_once(monkeypatch):
    out = Recording()
    monkeypatch.setattr(m, "_OUT", out)
    img = b"\x07" * 6
    m.emit([(3, img), (4, img), (5, b"\x08" * 6)])
    assert out.getvalue() == struct.pack("<i", 3) + img + struct.pack("<i", 4) + img + struct.pack("<i", 5) + b"\x08" * 6
    assert out.flushes == [out.tell()]
    m.emit([])
    assert out.flushes == [out.tell()]  # an empty batch writes and flushes nothing


def test_emit_uses_the_streams_and_write_frame_of_the_moment(monkeypatch):
    first, second = Recording(), Recording()
    seen = []
    monkeypatch.setattr(m, "_OUT", first)
    m.emit([(3, b"a")])
    monkeypatch.setattr(m, "_OUT", second)
    monkeypatch.setattr(m, "write_frame", lambda idx, rgb: seen.append((idx, rgb)))
    m.emit([(9, b"b")])
    assert first.getvalue() == b"\x03\x00\x00\x00a"
    assert seen == [(9, b"b")]
    assert second.getvalue() == b"" and second.flushes == [0]


_LOAD_PROBE = r"""
import os, sys
before = sorted(os.listdir("/proc/self/fd")), os.readlink("/proc/self/fd/1")
from orvane._ondrel2 import _model_host as m
after = sorted(os.listdir("/proc/self/fd")), os.readlink("/proc/self/fd/1")
names = list(vars(m))
print(m._IN is sys.stdin.buffer, m._OUT is sys.stdout.buffer, before == after,
      names.index("_IN") < names.index("_OUT") < names.index("_elog"),
      names.index("Renderer") < names.index("read_exact") < names.index("write_frame")
      < names.index("emit") < names.index("main") < names.index("_serve"))
"""


def test_loading_binds_the_standard_byte_streams_and_leaves_descriptors_alone():
    p = subprocess.run([sys.executable, "-c", _LOAD_PROBE], capture_output=True, text=True,
                       env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert p.returncode == 0, p.stderr
    assert p.stdout.split() == ["True"] * 5


def test_loading_without_standard_streams_still_serves_bundle_reads(tmp_path):
    (tmp_path / "manifest.json").write_bytes(b"{}")
    probe = ("import sys; sys.stdin = None; out = sys.stdout; sys.stdout = None\n"
             "from orvane._ondrel2 import _model_host as m\n"
             f"out.write(repr((m._IN, m._OUT, m._member_bytes({str(tmp_path)!r}, ['manifest.json']))))")
    p = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True,
                       env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert p.returncode == 0, p.stderr
    assert p.stdout == "(None, None, ('manifest.json', b'{}'))"


# --- the request loop over Python streams, against the program ---------------

@pytest.fixture(scope="module")
def served(tmp_path_factory):
    """A combined bundle, and the chain and model name the host builds for it."""
    bundle = host_bundle(tmp_path_factory.mktemp("s"), "combined")
    paths, nm, canon = m.load_bundle(str(bundle))
    cc, _ = m.load_color_correct(str(bundle))
    chain = m.LitertChain(paths, canon, 2)
    return bundle, chain, cc, nm


def program(bundle, stdin: bytes):
    p = subprocess.run(host_command(bundle, threads=2), input=stdin, capture_output=True, timeout=300)
    return p.returncode, p.stdout, p.stderr.decode()


def serve_bytesio(served, stdin: bytes, *, renderer_only=False):
    _, chain, cc, nm = served
    inp, out = Recording(stdin), Recording()
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(m, "_IN", inp)
        mp.setattr(m, "_OUT", out)
        renderer = m.Renderer(chain, cc)
        status = m._serve(renderer) if renderer_only else m._serve(renderer, chain, nm)
    return status, out.getvalue(), inp, out


def serve_pipes(served, stdin: bytes):
    """The loop on real pipes wrapped in buffered streams, fed and drained by
    threads as a parent would."""
    _, chain, cc, nm = served
    in_r, in_w = os.pipe()
    out_r, out_w = os.pipe()
    got = []

    def feed():
        with open(in_w, "wb") as f:
            f.write(stdin)

    def drain():
        with open(out_r, "rb") as f:
            got.append(f.read())

    threads = [threading.Thread(target=feed), threading.Thread(target=drain)]
    for t in threads:
        t.start()
    with open(in_r, "rb") as inp, open(out_w, "wb") as out, pytest.MonkeyPatch.context() as mp:
        mp.setattr(m, "_IN", inp)
        mp.setattr(m, "_OUT", out)
        status = m._serve(m.Renderer(chain, cc), chain, nm)
    for t in threads:
        t.join()
    return status, got[0]


SESSION = (
    audio(10_000) + audio(0) + audio(34_000, 10_000)  # chunks 0 and 1: 54 records
    + flush()  # chunk 2, then the end marker
    + flush()  # the end marker alone
    + reset()
    + audio(25_600)  # a new stream, indices from 3 again
    + audio(1000)[:-10]  # the input ends inside a block
)


@pytest.mark.parametrize(
    "stdin, status, last_log",
    [
        pytest.param(SESSION, 0, f"stdin closed {DASH} exiting", id="session-ends-mid-block"),
        pytest.param(audio(25_600) + header(16_777_217) + flush(), 1,
                     f"bad step size 16777217 {DASH} protocol desync", id="desync"),
        pytest.param(flush() + header(5)[:3], 0, f"stdin closed {DASH} exiting", id="flush-from-silence"),
    ],
)
@pytest.mark.parametrize("streams", ["bytesio", "pipes"])
def test_serve_over_streams_writes_what_the_program_writes(served, capsys, streams, stdin, status, last_log):
    want_status, want_out, err = program(served[0], stdin)
    assert want_status == status, err
    if streams == "bytesio":
        got_status, got_out, _, _ = serve_bytesio(served, stdin)
    else:
        got_status, got_out = serve_pipes(served, stdin)
    assert got_status == status
    assert got_out[: len(READY_NO_COLOR)] == READY_NO_COLOR
    assert len(got_out) == len(want_out)
    assert got_out == want_out  # byte for byte
    log = capsys.readouterr().err.rstrip("\n").splitlines()
    assert log[0].startswith(PREFIX + "ready 416x720 @20fps  model=")
    assert log[-1] == PREFIX + last_log
    assert err.rstrip("\n").splitlines()[-1] == PREFIX + last_log


def test_serve_over_streams_reads_exactly_and_flushes_once_per_batch(served, capsys):
    status, out, inp, outs = serve_bytesio(served, SESSION, renderer_only=True)
    assert status == 0
    _, records = parse_output(out)
    assert [i for i, _ in records] == (
        list(range(3, 57)) + list(range(57, 89)) + [-1, -1] + list(range(3, 25))
    )
    # One read for each header and one for each block, of exactly its size.
    assert inp.reads == [4, 40_000, 4, 4, 136_000, 4, 4, 4, 4, 102_400, 4, 4000]
    ready = len(READY_NO_COLOR)
    assert outs.flushes == [
        ready,                       # the READY line
        ready + 54 * RECORD,         # the records the audio completed
        ready + 86 * RECORD,         # flush request: its records...
        ready + 86 * RECORD + 4,     # ...then the end marker
        ready + 86 * RECORD + 8,     # nothing due: the marker alone
        ready + 108 * RECORD + 8,    # the new stream's first chunk
    ]
    # Each record is its header and the renderer's own read-only buffer; the
    # end marker is a write of its own.
    kinds, pending = [], iter(outs.written[1:])
    for head in pending:
        assert type(head) is bytes and len(head) == 4
        if head == b"\xff\xff\xff\xff":
            kinds.append("end")
            continue
        image = next(pending)
        assert isinstance(image, memoryview) and image.readonly and image.nbytes == FRAME_BYTES
        kinds.append("frame")
    assert kinds == ["frame"] * 86 + ["end", "end"] + ["frame"] * 22
    assert outs.written[1:][1] is outs.written[1:][3]  # the first image, handed over twice
    assert records[0][1] == records[1][1]


# A program whose serving step only writes through the module's _OUT: in
# program mode _OUT reaches the parent while descriptor 1 carries the log, and
# both are put back once the host is done.
_OUT_PROBE = r"""
import os, sys
from orvane._ondrel2 import _model_host as m

def _serve(renderer, chain, nm):
    print("print during serving", flush=True)
    os.write(1, b"descriptor 1 during serving\n")
    m.emit([(7, b"rgb")])
    return 0

m._serve = _serve
status = m.main(["host", sys.argv[1], "--threads", "1"])
print("after", m._OUT is sys.stdout.buffer, flush=True)
sys.exit(status)
"""


def test_program_mode_out_is_the_protocol_stream(served):
    p = subprocess.run([sys.executable, "-c", _OUT_PROBE, str(served[0])], capture_output=True,
                       env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, timeout=300)
    assert p.returncode == 0, p.stderr.decode()
    assert p.stdout == b"\x07\x00\x00\x00rgb" + b"after True\n"
    err = p.stderr.decode()
    assert "print during serving" in err
    assert "descriptor 1 during serving" in err
