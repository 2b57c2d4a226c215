"""The model files the host chooses are the ones its chain runs: the int8
variant of a directory bundle and a content-addressed shared encoder, checked
by the frames the host program writes."""

from __future__ import annotations

import hashlib
import json
import os
import subprocess
import sys

import pytest

from fixtures import tflite_models as T
from fixtures.bundles import write_dir, write_zip
from fixtures.host_bundles import audio, canon_bytes, flush, parse_output

PREFIX = "[render-stream-model-host] "

# Starts the host like the console script does, with the variant choice
# pointed at a processor-information file of the test's making.
_LAUNCH = """
import functools, sys
from orvane._ondrel2 import _model_host as m
m._select_q8gd = functools.partial(m._select_q8gd, cpuinfo=sys.argv.pop(1))
sys.exit(m.main())
"""


def serve(bundle, cpuinfo, env):
    cmd = [sys.executable, "-c", _LAUNCH, str(cpuinfo), "render-stream", str(bundle), "--threads", "2"]
    p = subprocess.run(cmd, input=audio(25_600) + flush(), capture_output=True, timeout=300, env=env)
    err = p.stderr.decode("utf-8", "replace")
    assert p.returncode == 0, err
    _, records = parse_output(p.stdout)
    frames = [img for idx, img in records if idx >= 0]
    assert frames
    return frames, [line[len(PREFIX):] for line in err.splitlines()]


@pytest.fixture
def env(tmp_path):
    e = dict(os.environ)
    for var in ("ONDREL2_Q8GD", "ONDREL2_SHARED_ENC", "ONDREL2_ENGINE_DIR", "ONDREL2_ANE_ENGINE",
                "ORVANE_DEPS_DIR", "ONDREL2_COLOR_CORRECT"):
        e.pop(var, None)
    home = tmp_path / "home"
    home.mkdir()
    e["HOME"] = str(home)
    e["ONDREL2_STAGE_DIR"] = str(tmp_path / "stage")
    return e


def model(**opts) -> bytes:
    return T.build_model(**opts)


def test_host_serves_the_bound_int8_variant(tmp_path, env, cpuinfo):
    from importlib import metadata

    try:
        runtime = metadata.version("ai-edge-litert")
    except metadata.PackageNotFoundError:
        pytest.skip("ai-edge-litert is not installed")
    combined, variant = model(), model(enc_scale=2.0)
    vsha, csha = hashlib.sha256(variant).hexdigest(), hashlib.sha256(combined).hexdigest()
    bundle = write_dir(tmp_path / "b", [
        ("canon.bin", canon_bytes()),
        ("combined_litert.tflite", combined),
        ("combined_litert_q8gd.tflite", variant),
        ("manifest.json", json.dumps({
            "members_sha256": {"combined_litert_q8gd.tflite": vsha, "combined_litert.tflite": csha},
            "litert_q8gd": {"sha256": vsha, "base_member": "combined_litert.tflite", "base_sha256": csha,
                            "gate": {"runtime": runtime}}}).encode()),
    ])
    only_variant = write_dir(tmp_path / "v", [("canon.bin", canon_bytes()), ("combined_litert.tflite", variant)])

    served, log = serve(bundle, cpuinfo, env)
    assert (f"[q8gd] SELECTED combined_litert_q8gd.tflite (int8 decoder; cpu avx_vnni; sha {vsha[:12]} bound; "
            f"gated on this runtime (ai-edge-litert {runtime}))") in log
    reference, _ = serve(only_variant, cpuinfo, env)
    assert served == reference

    env["ONDREL2_Q8GD"] = "off"
    plain, log = serve(bundle, cpuinfo, env)
    assert "[q8gd] off (ONDREL2_Q8GD=off) — serving combined_litert.tflite" in log
    assert plain != served


def test_host_pairs_identity_with_the_declared_base(tmp_path, env, cpuinfo):
    # The bundle's own encoder copy is a different one; the content store's
    # entry for the declared digest is what the chain must run.
    right_enc = model(signatures=T.ENCODER_SIGS, enc_scale=2.0)
    wrong_enc = model(signatures=T.ENCODER_SIGS)
    ident = model(signatures=[s for s in T.SIGS if s not in T.ENCODER_SIGS])
    sha = hashlib.sha256(right_enc).hexdigest()
    store = tmp_path / "deps"
    (store / sha[:2]).mkdir(parents=True)
    (store / sha[:2] / sha).write_bytes(right_enc)
    env["ORVANE_DEPS_DIR"] = str(store)
    from orvane._ondrel2 import _model_host as mh

    manifest = {"dependencies": [{"id": mh._SED.SHARED_ENC_ID, "sha256": sha}]}
    bundle = write_zip(tmp_path / "b.zip", [
        ("canon.bin", canon_bytes()), ("identity.tflite", ident), ("shared-enc.tflite", wrong_enc),
        ("manifest.json", json.dumps(manifest).encode())])
    reference = write_dir(tmp_path / "r", [
        ("canon.bin", canon_bytes()), ("identity.tflite", ident), ("shared-enc.tflite", right_enc)])

    served, log = serve(bundle, cpuinfo, env)
    assert any(line.startswith(f"two-artifact split: base sha256={sha[:12]}… resolved by CONTENT ADDRESS")
               for line in log)
    assert f"two-artifact split: enc={store / sha[:2] / sha} + id=" in "\n".join(log)
    expected, log = serve(reference, cpuinfo, env)
    assert any("base UNVERIFIED" in line for line in log)
    assert served == expected
    # Staged copies (the identity model, the bundle's unverified encoder) are
    # gone once the host has ended.
    assert list((tmp_path / "stage").iterdir()) == []
