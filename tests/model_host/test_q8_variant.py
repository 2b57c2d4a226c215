"""The int8-variant choice as Python callers reach it: argument forms, the
runtime-version hook looked up at each use, and the errors each entry raises
or turns into a report."""

import hashlib
import json

import pytest

mh = pytest.importorskip("orvane._ondrel2._model_host")

SERVING = " — serving combined_litert.tflite"


@pytest.fixture
def bundle(tmp_path, monkeypatch):
    monkeypatch.delenv("ONDREL2_Q8GD", raising=False)
    d = tmp_path / "bundle"
    d.mkdir()
    (d / "combined_litert.tflite").write_bytes(b"combined")
    (d / "combined_litert_q8gd.tflite").write_bytes(b"variant")
    v, c = hashlib.sha256(b"variant").hexdigest(), hashlib.sha256(b"combined").hexdigest()
    (d / "manifest.json").write_text(json.dumps({
        "members_sha256": {"combined_litert_q8gd.tflite": v, "combined_litert.tflite": c},
        "litert_q8gd": {"sha256": v, "base_member": "combined_litert.tflite", "base_sha256": c,
                        "gate": {"runtime": "9.9.9"}},
    }))
    return d


def test_runtime_hook_is_read_at_each_use(bundle, cpuinfo, monkeypatch):
    monkeypatch.setattr(mh, "litert_runtime_version", lambda: "9.9.9")
    path, report = mh._select_q8gd(bundle, cpuinfo=cpuinfo)  # path-like arguments
    assert path == str(bundle / "combined_litert_q8gd.tflite")
    assert report.endswith("gated on this runtime (ai-edge-litert 9.9.9))")
    monkeypatch.setattr(mh, "litert_runtime_version", lambda: "9.9.10")
    assert mh._select_q8gd(str(bundle), str(cpuinfo)) == (
        None, "[q8gd] FALLBACK: gated on ai-edge-litert 9.9.9, this process runs 9.9.10 — re-gate it" + SERVING)


def test_hook_errors(bundle, cpuinfo, monkeypatch):
    def broken():
        raise KeyError("metadata")

    monkeypatch.setattr(mh, "litert_runtime_version", broken)
    assert mh._select_q8gd(str(bundle), str(cpuinfo)) == (None, "[q8gd] FALLBACK: KeyError: 'metadata'" + SERVING)

    def interrupted():
        raise KeyboardInterrupt

    # An interrupt is not a reason to fall back; it reaches the caller.
    monkeypatch.setattr(mh, "litert_runtime_version", interrupted)
    with pytest.raises(KeyboardInterrupt):
        mh._select_q8gd(str(bundle), str(cpuinfo))


@pytest.mark.parametrize(
    "text, result",
    [
        (b"processor : 0\nflags : avx512_vnni avx_vnni\n", "avx512_vnni"),
        (b"flags : avx2\n", None),
        (b"flags avx_vnni\n", IndexError),
        (b"\xff\nflags : avx_vnni\n", UnicodeDecodeError),
    ],
)
def test_int8_dot_isa(text, result, tmp_path):
    p = tmp_path / "cpuinfo"
    p.write_bytes(text)
    if isinstance(result, type):
        with pytest.raises(result):
            mh.int8_dot_isa(str(p))
    else:
        assert mh.int8_dot_isa(str(p)) == result
    assert mh.int8_dot_isa(str(tmp_path / "missing")) is None


def test_manifest_tests_take_python_values():
    assert mh._q8gd_bound(None) == (
        None, "the header does not bind it (no members_sha256 entry / litert_q8gd block)")
    m = {"members_sha256": {"combined_litert_q8gd.tflite": "aa", "combined_litert.tflite": "bb"},
         "litert_q8gd": {"sha256": "aa", "base_member": "combined_litert.tflite", "base_sha256": "bb"}}
    assert mh._q8gd_bound(m) == ("aa", "bound")
    with pytest.raises(AttributeError):
        mh._q8gd_bound({"members_sha256": ["x"]})
    assert mh._q8gd_runtime_ok(None, None) == (True, "gate runtime not recorded (published before 2026-10-05)")
    assert mh._q8gd_runtime_ok({"litert_q8gd": {"gate": {"runtime": "1.2.0"}}}, "1.2.0") == (
        True, "gated on this runtime (ai-edge-litert 1.2.0)")
    assert mh.INT8_DOT_FLAGS == ("avx512_vnni", "avx_vnni")
    assert (mh.COMBINED_MEMBER, mh.Q8GD_MEMBER, mh.Q8GD_HEADER_KEY, mh.Q8GD_ENV, mh.Q8GD_LOG) == (
        "combined_litert.tflite", "combined_litert_q8gd.tflite", "litert_q8gd", "ONDREL2_Q8GD", "[q8gd]")
