"""Shared-encoder search order and verification, the declared base, the
policy module's binding at load, and the policy module itself."""

import hashlib
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from fixtures.bundles import make_bundle, write_dir, write_imx, write_zip

mh = pytest.importorskip("orvane._ondrel2._model_host")

ENC = b"the right shared encoder"
WRONG = b"a wrong shared encoder"
SHA = hashlib.sha256(ENC).hexdigest()
PLACE_ENV = ("ONDREL2_SHARED_ENC", "ONDREL2_ENGINE_DIR", "ONDREL2_ANE_ENGINE")


@pytest.fixture(autouse=True)
def clean_env(tmp_path, monkeypatch):
    for var in PLACE_ENV + ("ORVANE_DEPS_DIR",):
        monkeypatch.delenv(var, raising=False)
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("ONDREL2_STAGE_DIR", str(tmp_path / "stage"))
    return home


@pytest.fixture
def verified(monkeypatch):
    """Records every file the policy is asked to verify."""
    calls = []
    real = mh._SED.verify_base

    def spy(path, want):
        calls.append(path)
        return real(path, want)

    monkeypatch.setattr(mh._SED, "verify_base", spy)
    return calls


def dep_manifest(sha):
    return ("manifest.json", json.dumps({"dependencies": [{"id": mh._SED.SHARED_ENC_ID, "sha256": sha}]}).encode())


def test_store_hit_is_trusted_by_name(tmp_path, monkeypatch, verified):
    store = tmp_path / "deps"
    monkeypatch.setenv("ORVANE_DEPS_DIR", str(store))
    hit = store / SHA[:2] / SHA
    hit.parent.mkdir(parents=True)
    hit.write_bytes(WRONG)  # a store entry is not re-hashed
    bundle = write_dir(tmp_path / "b", [("shared-enc.tflite", ENC)])
    assert mh._resolve_shared_enc(str(bundle), None, SHA) == (str(hit), f"name-trusted content store {hit}")
    assert verified == []

    # Store candidates that do not exist are passed over silently.
    hit.unlink()
    own = str(bundle / "shared-enc.tflite")
    assert mh._resolve_shared_enc(str(bundle), None, SHA) == (own, f"co-located in {bundle}")
    assert verified == [own]


def test_without_declared_base_only_the_bundle_copy_counts(tmp_path, monkeypatch, verified):
    engine = write_dir(tmp_path / "engine", [("shared-enc.tflite", ENC)])
    monkeypatch.setenv("ONDREL2_SHARED_ENC", str(engine / "shared-enc.tflite"))
    bundle = write_zip(tmp_path / "b.zip", [("shared-enc.tflite", WRONG)])
    path, how = mh._resolve_shared_enc(str(bundle), str(engine))
    assert Path(path).read_bytes() == WRONG and path in mh._STAGED
    assert how == f"co-located in {bundle}"
    assert verified == []
    # Without a bundle copy the other places are used, still unverified.
    bare = write_zip(tmp_path / "bare.zip", [("identity.tflite", b"i")])
    assert mh._resolve_shared_enc(str(bare), None, None) == (
        str(engine / "shared-enc.tflite"), f"explicit file {engine / 'shared-enc.tflite'}")


def test_places_in_order_with_notes(tmp_path, clean_env, monkeypatch, verified):
    # --engine: a directory without the file (no note); ONDREL2_SHARED_ENC:
    # a wrong explicit file; ONDREL2_ENGINE_DIR: a container without the
    # member (no note); ONDREL2_ANE_ENGINE: the same wrong file again; engines
    # root: entries examined in name order.
    bundle = write_imx(tmp_path / "b.imx", [("identity.tflite", b"i")])
    empty_engine = tmp_path / "empty-engine"
    empty_engine.mkdir()
    wrong_file = write_dir(tmp_path / "w", [("shared-enc.tflite", WRONG)]) / "shared-enc.tflite"
    bare_container = write_zip(tmp_path / "bare.engine", [("other.tflite", b"x")])
    monkeypatch.setenv("ONDREL2_SHARED_ENC", str(wrong_file))
    monkeypatch.setenv("ONDREL2_ENGINE_DIR", str(bare_container))
    monkeypatch.setenv("ONDREL2_ANE_ENGINE", str(wrong_file))
    root = clean_env / ".orvane" / "engines"
    write_dir(root / "b", [("shared-enc.tflite", ENC)])
    write_dir(root / "a", [("shared-enc.tflite", WRONG)])
    write_dir(root / "c", [("shared-enc.tflite", WRONG)])
    (root / "0").mkdir()

    path, how = mh._resolve_shared_enc(str(bundle), str(empty_engine), SHA)
    assert (path, how) == (str(root / "b" / "shared-enc.tflite"), f"explicit file {root / 'b' / 'shared-enc.tflite'}")
    assert verified == [str(wrong_file), str(wrong_file), str(root / "a" / "shared-enc.tflite"), path]

    (root / "b" / "shared-enc.tflite").write_bytes(WRONG)
    path, why = mh._resolve_shared_enc(str(bundle), str(empty_engine), SHA)
    assert path is None
    assert why == "; ".join(f"{p} (explicit file): sha mismatch" for p in [
        wrong_file, wrong_file, root / "a" / "shared-enc.tflite", root / "b" / "shared-enc.tflite",
        root / "c" / "shared-enc.tflite"])


def test_engine_file_with_another_name_is_read_as_container(tmp_path, verified):
    bundle = write_dir(tmp_path / "b", [("identity.tflite", b"i")])
    engine = write_imx(tmp_path / "linux.engine", [("x/shared-enc.tflite", ENC)])
    path, how = mh._resolve_shared_enc(str(bundle), str(engine), SHA)
    assert how == f"container {engine}"
    assert path.endswith("_shared-enc.tflite") and Path(path).read_bytes() == ENC
    assert path in mh._STAGED and verified == [path]
    # A damaged container is an error for the caller, not a skipped place.
    bad = tmp_path / "bad.engine"
    bad.write_bytes(b"IMX\x00\x00\x00\x05\x00")
    with pytest.raises(Exception):
        mh._resolve_shared_enc(str(bundle), str(bad), SHA)


def test_empty_declared_base_skips_store_but_verifies(tmp_path, monkeypatch, verified):
    monkeypatch.setattr(mh._SED, "store_candidates", lambda *a: pytest.fail("store consulted"))
    bundle = write_dir(tmp_path / "b", [("shared-enc.tflite", ENC)])
    own = str(bundle / "shared-enc.tflite")
    assert mh._resolve_shared_enc(str(bundle), None, "") == (None, f"{own} (co-located in the bundle): sha mismatch")
    assert verified == [own]


def test_policy_errors_pass_through(tmp_path, monkeypatch):
    def broken(*a):
        raise KeyError("store unreadable")

    monkeypatch.setattr(mh._SED, "dependency_store_dirs", broken)
    with pytest.raises(KeyError):
        mh._resolve_shared_enc(str(tmp_path), None, SHA)


@pytest.mark.parametrize(
    "manifest_bytes, expected",
    [
        (None, None),
        (b"\xff\xfe{}", None),
        (b"{not json", None),
        (b"[1, 2]", None),
        (json.dumps({"dependencies": [{"id": "ondrel2/shared-enc", "sha256": SHA.upper()}]}).encode(), SHA),
        (json.dumps({"dependencies": [{"id": "other", "sha256": SHA}]}).encode(), None),
        (b'{"dependencies": ' + b"[" * 100_000 + b"]" * 100_000 + b"}", None),
    ],
    ids=["missing", "not-utf8", "not-json", "array", "declared", "other-dependency", "nested-too-deep"],
)
@pytest.mark.parametrize("kind", ["dir", "zip"])
def test_declared_base(kind, manifest_bytes, expected, tmp_path):
    members = [("identity.tflite", b"i")] + ([("manifest.json", manifest_bytes)] if manifest_bytes else [])
    bundle = make_bundle(kind, tmp_path, members)
    assert mh._declared_base_sha(str(bundle)) == expected


def test_declared_base_asks_policy_even_without_dependencies(tmp_path, monkeypatch):
    seen = []
    monkeypatch.setattr(mh._SED, "base_sha256_of", lambda deps: seen.append(deps) or "abc")
    bundle = write_dir(tmp_path / "b", [("manifest.json", b'{"name": "x"}')])
    assert mh._declared_base_sha(str(bundle)) == "abc"
    assert seen == [None]
    # An error inside the policy counts as declaring nothing; so does a
    # missing policy module.
    monkeypatch.setattr(mh._SED, "base_sha256_of", lambda deps: 1 / 0)
    assert mh._declared_base_sha(str(bundle)) is None
    monkeypatch.setattr(mh, "_SED", None)
    assert mh._declared_base_sha(str(bundle)) is None


# --- the policy module's binding at load ----------------------------------------------------------


def test_policy_module_bound_from_host_directory():
    import orvane._ondrel2 as pkg

    here = os.path.dirname(os.path.abspath(pkg.__file__))
    tools = os.path.normpath(os.path.join(here, "..", "..", "..", "tools"))
    assert mh._SED is sys.modules["shared_enc_dep"]
    assert mh._SED_WHY == here
    assert sys.path.index(here) < sys.path.index(tools)  # both stay, the later insert in front


def test_policy_module_prefers_tools_directory(tmp_path):
    # A policy module in the tools directory three levels above the host's
    # package directory is taken first.
    script = (
        "import sys, os, types\n"
        "import orvane._ondrel2 as pkg\n"
        "tools = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(pkg.__file__)), '..', '..', '..', 'tools'))\n"
        "mod = types.ModuleType('shared_enc_dep'); mod.__file__ = os.path.join(tools, 'shared_enc_dep.py')\n"
        "sys.modules['shared_enc_dep'] = mod\n"
        "from orvane._ondrel2 import _model_host as mh\n"
        "print(mh._SED is mod, mh._SED_WHY == tools, sys.path[0] == tools)\n")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, env=dict(os.environ), timeout=60)
    assert out.stdout.decode().split() == ["True", "True", "True"], out.stderr.decode()


def test_policy_module_missing():
    script = ("import sys\nsys.modules['shared_enc_dep'] = None\n"
              "from orvane._ondrel2 import _model_host as mh\nprint(mh._SED, mh._SED_WHY)\n")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, env=dict(os.environ), timeout=60)
    assert out.returncode == 0, out.stderr.decode()
    assert out.stdout.decode() == "None import of shared_enc_dep halted; None in sys.modules\n"


# --- the policy module itself --------------------------------------------------------------------


def test_policy_store_layout_and_verification(tmp_path, clean_env, monkeypatch):
    sed = mh._SED
    assert sed.dependency_store_dirs() == [str(clean_env / ".orvane" / "deps")]
    monkeypatch.setenv("ORVANE_DEPS_DIR", str(tmp_path / "store"))
    dirs = sed.dependency_store_dirs()
    assert dirs == [str(tmp_path / "store")]
    assert list(sed.store_candidates(SHA, dirs)) == [
        str(tmp_path / "store" / SHA), str(tmp_path / "store" / SHA[:2] / SHA)]
    # A declared value that is not a digest never becomes a path.
    for bad in ["../../etc/passwd", SHA.upper(), SHA + "0", "", None]:
        assert list(sed.store_candidates(bad, dirs)) == []
    f = tmp_path / "enc"
    f.write_bytes(ENC)
    assert sed.verify_base(str(f), SHA) is True
    assert sed.verify_base(str(f), SHA.upper()) is False
    assert sed.base_sha256_of(None) is None
    assert sed.base_sha256_of({"id": sed.SHARED_ENC_ID}) is None
    assert sed.base_sha256_of([{"id": sed.SHARED_ENC_ID, "sha256": "bogus"}]) == "bogus"
    assert sed.base_sha256_of([{"id": sed.SHARED_ENC_ID, "sha256": "x\n[render-stream-model-host] y"}]) == (
        "x\\n[render-stream-model-host] y")
