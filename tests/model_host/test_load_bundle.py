"""load_bundle over the three bundle kinds and the two renderer shapes, and
every refusal as the host process sees it (exit status 3, one FATAL line)."""

import functools
import hashlib
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from fixtures.bundles import BUNDLE_KINDS, make_bundle, write_dir, write_zip

mh = pytest.importorskip("orvane._ondrel2._model_host")

PREFIX = "[render-stream-model-host] "
CANON = np.arange(74880, dtype="<f4") * np.float32(0.5) - np.float32(7.25)
CANON_BYTES = CANON.tobytes()
ENC = b"shared encoder the identity was cut against"
WRONG_ENC = b"some other shared encoder"
ENC_SHA = hashlib.sha256(ENC).hexdigest()
SPLIT_ENV = ("ONDREL2_Q8GD", "ONDREL2_SHARED_ENC", "ONDREL2_ENGINE_DIR", "ONDREL2_ANE_ENGINE", "ORVANE_DEPS_DIR")


@pytest.fixture(autouse=True)
def clean_env(tmp_path, monkeypatch):
    for var in SPLIT_ENV:
        monkeypatch.delenv(var, raising=False)
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    stage = tmp_path / "stage"
    monkeypatch.setenv("ONDREL2_STAGE_DIR", str(stage))
    return home


@pytest.fixture
def stage_dir(tmp_path):
    return tmp_path / "stage"


def manifest(sha=None, **extra):
    doc = dict(extra)
    if sha is not None:
        doc["dependencies"] = [{"id": mh._SED.SHARED_ENC_ID, "sha256": sha}]
    return ("manifest.json", json.dumps(doc).encode())


def log_lines(capsys):
    err = capsys.readouterr().err
    assert all(line.startswith(PREFIX) for line in err.splitlines())
    return [line[len(PREFIX):] for line in err.splitlines()]


def check_model_file(path, bundle, member, data, stage_dir):
    """A member of a directory bundle is used in place; any other is staged."""
    assert Path(path).read_bytes() == data
    if Path(bundle).is_dir():
        assert path == os.path.join(str(bundle), member)
        assert path not in mh._STAGED
    else:
        assert path.endswith("_" + member)
        assert Path(path).parent == stage_dir
        assert path in mh._STAGED


# --- combined model ---------------------------------------------------------------------------


@pytest.mark.parametrize("kind", BUNDLE_KINDS)
def test_combined_model_in_each_kind(kind, tmp_path, stage_dir, capsys, monkeypatch):
    # canon.bin wins over canon.f32 whatever the member order; the combined
    # model wins over identity.tflite and needs no policy module.
    monkeypatch.setattr(mh, "_SED", None)
    members = [
        ("canon.f32", np.zeros(74880, "<f4").tobytes()),
        ("identity.tflite", b"identity"),
        ("combined_litert.tflite", b"combined model"),
        ("canon.bin", CANON_BYTES),
    ]
    bundle = make_bundle(kind, tmp_path, members)
    paths, name, canon = mh.load_bundle(str(bundle))
    assert name == "combined_litert.tflite"
    assert len(paths) == 1
    check_model_file(paths[0], bundle, "combined_litert.tflite", b"combined model", stage_dir)
    assert canon.dtype == np.float32 and canon.shape == (74880,)
    np.testing.assert_array_equal(canon, CANON)
    canon[0] = 1.0  # the host's own writable copy
    assert log_lines(capsys) == []  # no variant, no report


def test_canon_f32_alone_and_engine_ignored(tmp_path):
    bundle = write_zip(tmp_path / "b.zip", [("canon.f32", CANON_BYTES), ("combined_litert.tflite", b"m")])
    paths, name, canon = mh.load_bundle(str(bundle), str(tmp_path / "nowhere"))
    assert name == "combined_litert.tflite"
    np.testing.assert_array_equal(canon, CANON)


# --- int8 decoder variant ---------------------------------------------------------------------


def variant_bundle(tmp_path, kind="dir", variant=b"int8 decoder", gate="1.2.0"):
    vsha = hashlib.sha256(variant).hexdigest()
    csha = hashlib.sha256(b"combined model").hexdigest()
    block = {"sha256": vsha, "base_member": "combined_litert.tflite", "base_sha256": csha}
    if gate is not None:
        block["gate"] = {"runtime": gate}
    members = [
        ("canon.bin", CANON_BYTES),
        ("combined_litert.tflite", b"combined model"),
        ("combined_litert_q8gd.tflite", variant),
        manifest(members_sha256={"combined_litert_q8gd.tflite": vsha, "combined_litert.tflite": csha},
                 litert_q8gd=block),
    ]
    return make_bundle(kind, tmp_path, members), vsha


@pytest.fixture
def fake_cpu(tmp_path, monkeypatch):
    """Points the variant choice at a processor-information file of the test's
    making and pins the installed runtime version to 1.2.0."""
    cpuinfo = tmp_path / "cpuinfo"
    cpuinfo.write_text("processor\t: 0\nflags\t\t: fpu avx2 avx512_vnni\n")
    monkeypatch.setattr(mh, "_select_q8gd", functools.partial(mh._select_q8gd, cpuinfo=str(cpuinfo)))
    monkeypatch.setattr(mh, "litert_runtime_version", lambda: "1.2.0")
    return cpuinfo


def test_variant_selected_in_directory_bundle(tmp_path, fake_cpu, capsys):
    bundle, vsha = variant_bundle(tmp_path)
    paths, name, canon = mh.load_bundle(str(bundle))
    assert paths == [os.path.join(str(bundle), "combined_litert_q8gd.tflite")]
    assert name == "combined_litert_q8gd.tflite"
    assert paths[0] not in mh._STAGED
    np.testing.assert_array_equal(canon, CANON)
    assert log_lines(capsys) == [
        "[q8gd] SELECTED combined_litert_q8gd.tflite (int8 decoder; cpu avx512_vnni; sha "
        f"{vsha[:12]} bound; gated on this runtime (ai-edge-litert 1.2.0))"
    ]


@pytest.mark.parametrize(
    "setup, report",
    [
        (lambda mp, cpu: mp.setenv("ONDREL2_Q8GD", " Off "),
         "[q8gd] off (ONDREL2_Q8GD=off) — serving combined_litert.tflite"),
        (lambda mp, cpu: cpu.write_text("flags : avx2\n"),
         "[q8gd] FALLBACK: this CPU has no int8 dot product (no avx512_vnni / avx_vnni; int8 measured "
         "0.88-0.93x on AVX2) — serving combined_litert.tflite"),
        (lambda mp, cpu: mp.setattr(mh, "litert_runtime_version", lambda: "1.2.1"),
         "[q8gd] FALLBACK: gated on ai-edge-litert 1.2.0, this process runs 1.2.1 — re-gate it"
         " — serving combined_litert.tflite"),
        (lambda mp, cpu: mp.setattr(mh, "litert_runtime_version", lambda: None),
         "[q8gd] FALLBACK: gated on ai-edge-litert 1.2.0, this process's runtime is unreadable"
         " — serving combined_litert.tflite"),
    ],
    ids=["switch-off", "no-int8-flag", "runtime-newer", "runtime-unreadable"],
)
def test_variant_fallback_serves_combined_and_logs_why(setup, report, tmp_path, fake_cpu, monkeypatch, capsys):
    bundle, _ = variant_bundle(tmp_path)
    setup(monkeypatch, fake_cpu)
    paths, name, _ = mh.load_bundle(str(bundle))
    assert (paths, name) == ([os.path.join(str(bundle), "combined_litert.tflite")], "combined_litert.tflite")
    assert log_lines(capsys) == [report]


def test_variant_digest_mismatch_falls_back(tmp_path, fake_cpu, capsys):
    bundle, vsha = variant_bundle(tmp_path)
    (bundle / "combined_litert_q8gd.tflite").write_bytes(b"tampered")
    paths, name, _ = mh.load_bundle(str(bundle))
    assert name == "combined_litert.tflite"
    got = hashlib.sha256(b"tampered").hexdigest()
    assert log_lines(capsys) == [
        f"[q8gd] FALLBACK: bytes {got[:12]} != declared {vsha[:12]} — serving combined_litert.tflite"]


@pytest.mark.parametrize("kind", ["imx", "zip"])
def test_variant_ignored_outside_directory_bundles(kind, tmp_path, fake_cpu, stage_dir, capsys):
    bundle, _ = variant_bundle(tmp_path, kind=kind)
    paths, name, _ = mh.load_bundle(str(bundle))
    assert name == "combined_litert.tflite"
    check_model_file(paths[0], bundle, "combined_litert.tflite", b"combined model", stage_dir)
    assert log_lines(capsys) == []


def test_runtime_version_reads_installed_metadata():
    from importlib import metadata

    try:
        want = metadata.version("ai-edge-litert")
    except metadata.PackageNotFoundError:
        want = None
    assert mh.litert_runtime_version() == want


def test_select_q8gd_generic_error_report(tmp_path, fake_cpu):
    bundle, _ = variant_bundle(tmp_path)
    (bundle / "manifest.json").write_bytes(b"{broken")
    path, report = mh._select_q8gd(str(bundle))
    assert path is None
    assert report.startswith("[q8gd] FALLBACK: JSONDecodeError: ")
    assert report.endswith(" — serving combined_litert.tflite")


# --- two-artifact split -------------------------------------------------------------------------


def split_members(sha=None, own=None):
    members = [("canon.bin", CANON_BYTES), ("identity.tflite", b"identity model"), manifest(sha)]
    if own is not None:
        members.append(("shared-enc.tflite", own))
    return members


def split_log(how_line, enc, ident):
    return [how_line, f"two-artifact split: enc={enc} + id={ident}"]


@pytest.mark.parametrize("kind", BUNDLE_KINDS)
@pytest.mark.parametrize("layout", ["flat", "fanout"])
def test_declared_base_from_content_store(kind, layout, tmp_path, stage_dir, monkeypatch, capsys):
    store = tmp_path / "deps"
    entry = store / ENC_SHA if layout == "flat" else store / ENC_SHA[:2] / ENC_SHA
    entry.parent.mkdir(parents=True)
    entry.write_bytes(b"not even hashed")  # store entries are trusted by name
    monkeypatch.setenv("ORVANE_DEPS_DIR", str(store))
    bundle = make_bundle(kind, tmp_path, split_members(ENC_SHA, own=ENC))
    paths, name, canon = mh.load_bundle(str(bundle))
    assert name == "shared-enc.tflite+identity.tflite"
    assert paths[0] == str(entry)
    check_model_file(paths[1], bundle, "identity.tflite", b"identity model", stage_dir)
    np.testing.assert_array_equal(canon, CANON)
    assert log_lines(capsys) == split_log(
        f"two-artifact split: base sha256={ENC_SHA[:12]}… resolved by CONTENT ADDRESS (name-trusted, NOT "
        f"re-hashed, per dependency_resolver) via name-trusted content store {entry}",
        entry, paths[1])


def test_content_store_under_home_by_default(tmp_path, clean_env):
    entry = clean_env / ".orvane" / "deps" / ENC_SHA
    entry.parent.mkdir(parents=True)
    entry.write_bytes(ENC)
    bundle = write_dir(tmp_path / "b", split_members(ENC_SHA))
    paths, _, _ = mh.load_bundle(str(bundle))
    assert paths[0] == str(entry)


@pytest.mark.parametrize("kind", BUNDLE_KINDS)
def test_declared_base_verified_candidates_in_search_order(kind, tmp_path, stage_dir, clean_env, monkeypatch,
                                                           capsys):
    # Wrong copies in the bundle, the --engine directory and the explicit
    # file; the container named by ONDREL2_ENGINE_DIR holds the right one.
    bundle = make_bundle(kind, tmp_path, split_members(ENC_SHA, own=WRONG_ENC))
    engine = write_dir(tmp_path / "engine", [("shared-enc.tflite", WRONG_ENC)])
    explicit = write_dir(tmp_path / "x", [("shared-enc.tflite", WRONG_ENC)]) / "shared-enc.tflite"
    container = write_zip(tmp_path / "linux.engine", [("lib/shared-enc.tflite", ENC)])
    monkeypatch.setenv("ONDREL2_SHARED_ENC", str(explicit))
    monkeypatch.setenv("ONDREL2_ENGINE_DIR", str(container))
    paths, name, _ = mh.load_bundle(str(bundle), str(engine))
    assert paths[0].endswith("_shared-enc.tflite") and Path(paths[0]).read_bytes() == ENC
    assert paths[0] in mh._STAGED
    check_model_file(paths[1], bundle, "identity.tflite", b"identity model", stage_dir)
    assert log_lines(capsys) == split_log(
        f"two-artifact split: base sha256={ENC_SHA[:12]}… VERIFIED (bytes hashed) via container {container}",
        paths[0], paths[1])


def test_verified_engine_dir_and_engines_root(tmp_path, clean_env, monkeypatch, capsys):
    bundle = write_dir(tmp_path / "b", split_members(ENC_SHA))
    engine = write_dir(tmp_path / "engine", [("shared-enc.tflite", ENC)])
    paths, _, _ = mh.load_bundle(str(bundle), str(engine))
    assert paths[0] == str(engine / "shared-enc.tflite")
    assert log_lines(capsys)[0].endswith(f"… VERIFIED (bytes hashed) via engine dir {engine}")

    root = clean_env / ".orvane" / "engines"
    write_dir(root / "b-linux", [("shared-enc.tflite", ENC)])
    write_dir(root / "a-old", [("shared-enc.tflite", WRONG_ENC)])
    (root / "0-empty").mkdir()
    paths, _, _ = mh.load_bundle(str(bundle))
    assert paths[0] == str(root / "b-linux" / "shared-enc.tflite")
    assert log_lines(capsys)[0].endswith(f"via explicit file {root / 'b-linux' / 'shared-enc.tflite'}")


@pytest.mark.parametrize("kind", BUNDLE_KINDS)
def test_undeclared_base_uses_bundle_copy_with_warning(kind, tmp_path, stage_dir, monkeypatch, capsys):
    # An --engine place is not consulted when the bundle declares nothing.
    engine = write_dir(tmp_path / "engine", [("shared-enc.tflite", ENC)])
    verified = []
    monkeypatch.setattr(mh._SED, "verify_base", lambda *a: verified.append(a) or True)
    bundle = make_bundle(kind, tmp_path, split_members(None, own=WRONG_ENC))
    paths, name, _ = mh.load_bundle(str(bundle), str(engine))
    assert name == "shared-enc.tflite+identity.tflite"
    check_model_file(paths[0], bundle, "shared-enc.tflite", WRONG_ENC, stage_dir)
    check_model_file(paths[1], bundle, "identity.tflite", b"identity model", stage_dir)
    assert verified == []
    assert log_lines(capsys) == split_log(
        f"two-artifact split: base UNVERIFIED (artifact declares no {mh._SED.SHARED_ENC_ID!r} dependency; "
        "using the bundle's own copy) — re-emit with tools/imx_from_bundle to bind it",
        paths[0], paths[1])


# --- refusals, as the host process ends ---------------------------------------------------------

LOAD = """
import sys
{pre}
from orvane._ondrel2 import _model_host as mh
mh.load_bundle(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None)
print("returned")
"""


def run_load(bundle, engine=None, pre=""):
    args = [sys.executable, "-c", LOAD.format(pre=pre), str(bundle)] + ([str(engine)] if engine else [])
    return subprocess.run(args, capture_output=True, env=dict(os.environ), timeout=120)


def assert_refused(proc, line):
    assert proc.returncode == 3, proc.stderr.decode()
    assert proc.stdout == b""
    assert proc.stderr.decode() == PREFIX + line + "\n"


@pytest.mark.parametrize("kind", BUNDLE_KINDS)
def test_refused_without_latent(kind, tmp_path):
    # In a directory only top-level files count.
    members = [("combined_litert.tflite", b"m")] + ([("models/canon.bin", CANON_BYTES)] if kind == "dir" else [])
    bundle = make_bundle(kind, tmp_path, members)
    assert_refused(run_load(bundle), f"FATAL: no canon.bin in {bundle} (per-identity canon latent required)")


def test_refused_missing_path(tmp_path):
    missing = tmp_path / "nothing-here"
    assert_refused(run_load(missing), f"FATAL: no canon.bin in {missing} (per-identity canon latent required)")


@pytest.mark.parametrize(
    "size, line",
    [
        (0, "FATAL: canon.bin has 0 floats, expected 74880"),
        (299524, "FATAL: canon.bin has 74881 floats, expected 74880"),
        (299516, "FATAL: canon.bin has 74879 floats, expected 74880"),
        # Not a whole number of floats: refused like any other bad latent.
        (299521, "FATAL: canon.bin has 299521 bytes, not a whole number of floats, expected 74880"),
        (3, "FATAL: canon.bin has 3 bytes, not a whole number of floats, expected 74880"),
    ],
)
def test_refused_bad_latent_size(size, line, tmp_path):
    bundle = write_dir(tmp_path / "b", [("canon.f32", bytes(size)), ("combined_litert.tflite", b"m")])
    assert_refused(run_load(bundle), line)


def test_refused_split_without_policy_module(tmp_path):
    bundle = write_dir(tmp_path / "b", split_members(ENC_SHA, own=ENC))
    proc = run_load(bundle, pre="sys.modules['shared_enc_dep'] = None")
    why = "import of shared_enc_dep halted; None in sys.modules"
    assert_refused(proc, (
        f"FATAL: {bundle} is a two-artifact split, but this engine has no shared_enc_dep (the "
        "base-verification policy) — searched the repo tools/ dir and this host's own directory ("
        f"{why}). Without it the base pairing cannot be verified, and an unverified pairing renders a "
        "different face with no error. Vendor tools/shared_enc_dep beside this host in the engine artifact. "
        "(The combined-member path does not need it and is unaffected.)"))
    # The combined-model path is unaffected in the same situation.
    combined = write_dir(tmp_path / "c", [("canon.bin", CANON_BYTES), ("combined_litert.tflite", b"m")])
    ok = run_load(combined, pre="sys.modules['shared_enc_dep'] = None")
    assert ok.returncode == 0 and ok.stdout == b"returned\n"


def test_refused_split_without_base_or_own_copy(tmp_path):
    bundle = write_zip(tmp_path / "b.zip", split_members(None))
    assert_refused(run_load(bundle), (
        f"FATAL: {bundle} carries identity.tflite (the two-artifact split's DELTA half) and declares no "
        f"{mh._SED.SHARED_ENC_ID!r} base in its manifest dependencies[], and carries no shared-enc.tflite of its "
        "own. There is no way to tell which shared-enc.tflite it was cut against, and the wrong one renders a "
        "DIFFERENT FACE with no error (measured 2026-09-01: 181 of 181 frames wrong, silently). Re-emit the "
        "container with tools/imx_from_bundle, which stamps the base content address."))


def r5(bundle, why):
    return (
        f"FATAL: {bundle} was cut against shared-enc.tflite sha256={ENC_SHA} and that base is NOT on this "
        f"machine. Resolution: {why}. Put it in the content store (${{ORVANE_DEPS_DIR}} or ~/.orvane/deps, as "
        f"<store>/{ENC_SHA} or <store>/{ENC_SHA[:2]}/{ENC_SHA}), or pass --engine <dir|.engine> holding exactly "
        "that base. A base with the right NAME and the wrong CONTENT is refused here on purpose.")


def test_refused_declared_base_not_found(tmp_path, stage_dir):
    bundle = write_dir(tmp_path / "b", split_members(ENC_SHA))
    assert_refused(run_load(bundle), r5(bundle, "no candidate found"))

    # Every candidate with the wrong bytes leaves a note, in search order;
    # staged candidates are removed when the process ends.
    imx = make_bundle("imx", tmp_path, split_members(ENC_SHA, own=WRONG_ENC))
    engine = write_dir(tmp_path / "engine", [("shared-enc.tflite", WRONG_ENC)])
    proc = run_load(imx, engine)
    err = proc.stderr.decode()
    staged_note = err.split("Resolution: ")[1].split(" (co-located in the bundle)")[0]
    assert staged_note.endswith("_shared-enc.tflite")
    assert_refused(proc, r5(imx, f"{staged_note} (co-located in the bundle): sha mismatch; "
                                 f"{engine / 'shared-enc.tflite'} (engine dir): sha mismatch"))
    assert not Path(staged_note).exists()
    assert list(stage_dir.iterdir()) == []


def test_refused_empty_declared_base(tmp_path):
    bundle = write_dir(tmp_path / "b", split_members("", own=ENC))
    assert_refused(run_load(bundle), (
        f"FATAL: {bundle} carries identity.tflite (two-artifact split) but no engine shared-enc.tflite was "
        "found. Provide it via --engine <dir|.engine>, ONDREL2_SHARED_ENC=<file>, or install the linux engine "
        "(`orvane engine install linux`) into ~/.orvane/engines/."))


@pytest.mark.parametrize("kind", BUNDLE_KINDS)
def test_refused_unexpected_or_no_model_members(kind, tmp_path):
    odd = make_bundle(kind, tmp_path, [
        ("canon.bin", CANON_BYTES), ("shared-enc.tflite", b"e"), ("Combined_litert.tflite", b"m"),
        ("combined_litert_q8gd.tflite", b"v"), ("notes.txt", b"")], name="odd")
    assert_refused(run_load(odd), (
        f"FATAL: {odd} carries UNEXPECTED tflite member(s) ['Combined_litert.tflite', "
        "'combined_litert_q8gd.tflite'] and none of the contract renderers. ondrel-2 names exactly two renderer "
        "shapes: combined_litert.tflite, OR identity.tflite + an engine shared-enc.tflite. Other .tflite names "
        "are not loaded: re-pack the member under its contract name."))
    none = make_bundle(kind, tmp_path, [("canon.bin", CANON_BYTES), ("shared-enc.tflite", b"e")], name="none")
    assert_refused(run_load(none), (
        f"FATAL: no LiteRT tflite member in {none} (expected combined_litert.tflite, OR identity.tflite + an "
        "engine shared-enc.tflite; convert-on-first-run from onnx/ckpt is not wired in v1)"))
