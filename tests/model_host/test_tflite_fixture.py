"""The test-time model writer makes files that the real LiteRT loads and runs."""

import numpy as np
import pytest
from ai_edge_litert.interpreter import Interpreter

from fixtures import tflite_models as T

OUT_SHAPES = {
    "enc": (1, 100),
    "tok14": (1, 14, 16, 384),
    "step": (1, 16, 90, 52),
    "dec16": (16, 3, 720, 416),
    "dec8": (8, 3, 720, 416),
}


def _runners(path):
    it = Interpreter(model_path=path, num_threads=2)
    it.allocate_tensors()
    return it, {name: it.get_signature_runner(name) for name in it.get_signature_list()}


def _inputs(rng):
    tempo = (rng.standard_normal(T.TEMPO_SAMPLES) * 0.1).astype(np.float32)
    hist = rng.standard_normal((1, 16, 16, 90, 52)).astype(np.float32)
    xs = rng.standard_normal((16, 36, 90, 52)).astype(np.float32)
    return tempo, hist, xs


def _run_all(run, tempo, hist, xs):
    feats = run["enc"](args_0=tempo.reshape(1, -1))["output_0"]
    tok = run["tok14"](args_0=feats)["output_0"]
    atok = tok.reshape(14, 16, 384)[5].reshape(1, 16, 384)
    lat = run["step"](args_0=hist, args_1=atok)["output_0"]
    d16 = run["dec16"](args_0=xs)["output_0"]
    d8 = run["dec8"](args_0=np.ascontiguousarray(xs[:8]))["output_0"]
    return {"enc": feats, "tok14": tok, "step": lat, "dec16": d16, "dec8": d8}, atok


@pytest.mark.parametrize("cost_free", [False, True], ids=["computing", "cost-free"])
def test_combined_model_runs_every_signature(tmp_path, cost_free):
    path = T.write_combined(tmp_path / "combined_litert.tflite", cost_free=cost_free)
    it, run = _runners(path)
    sigs = it.get_signature_list()
    assert sorted(sigs) == sorted(T.SIGS)
    assert sigs["step"]["inputs"] == ["args_0", "args_1"]
    assert all(s["outputs"] == ["output_0"] for s in sigs.values())

    tempo, hist, xs = _inputs(np.random.default_rng(1))
    out, atok = _run_all(run, tempo, hist, xs)
    for name, shape in OUT_SHAPES.items():
        assert out[name].shape == shape and out[name].dtype == np.float32, name

    if cost_free:
        assert not out["enc"].any() and not out["tok14"].any() and not out["step"].any()
        assert (out["dec16"] == T.COST_FREE_PIXEL).all()
        return
    np.testing.assert_allclose(out["enc"], T.ref_enc(tempo), atol=1e-6)
    np.testing.assert_allclose(out["tok14"].reshape(14, 16, 384), T.ref_tok(out["enc"]), atol=1e-6)
    np.testing.assert_allclose(out["step"].reshape(16, 90, 52), T.ref_step(hist, atok), atol=1e-5)
    rgb = T.ref_dec_rgb(xs)
    # Every pixel of an image carries its colour; spot-check both corners.
    for y, x in ((0, 0), (719, 415)):
        np.testing.assert_allclose(out["dec16"][:, :, y, x], rgb, atol=1e-5)
        np.testing.assert_allclose(out["dec8"][:, :, y, x], rgb[:8], atol=1e-5)


def test_decoder_colours_read_back_latent_previous_and_subframe(tmp_path):
    _, run = _runners(T.write_model(tmp_path / "d.tflite", ["dec8"]))
    xs = np.zeros((8, 36, 90, 52), np.float32)
    for b in range(8):
        xs[b, :16] = 0.1 * b
        xs[b, 16:32] = 0.05 * b
        xs[b, 32 + b % 4] = 1.0
    img = run["dec8"](args_0=xs)["output_0"]
    b = np.arange(8)
    np.testing.assert_allclose(img[:, 0, 3, 3], 0.1 * b, atol=1e-6)
    np.testing.assert_allclose(img[:, 1, 3, 3], 0.05 * b, atol=1e-6)
    np.testing.assert_allclose(img[:, 2, 3, 3], 0.25 * (b % 4), atol=1e-6)


def test_split_models_share_the_signatures(tmp_path):
    enc_path, id_path = T.write_split(tmp_path)
    assert enc_path.endswith("shared-enc.tflite") and id_path.endswith("identity.tflite")
    enc_it, enc_run = _runners(enc_path)
    id_it, id_run = _runners(id_path)
    assert sorted(enc_it.get_signature_list()) == sorted(T.ENCODER_SIGS)
    assert sorted(id_it.get_signature_list()) == sorted(T.IDENTITY_SIGS)
    tempo, hist, xs = _inputs(np.random.default_rng(2))
    out, _ = _run_all({**enc_run, **id_run}, tempo, hist, xs)
    for name, shape in OUT_SHAPES.items():
        assert out[name].shape == shape


@pytest.mark.parametrize(
    "omit, writer",
    [(("dec8",), "combined"), (("step", "enc"), "combined"), (("tok14",), "split")],
)
def test_omitted_signatures_are_absent(tmp_path, omit, writer):
    if writer == "combined":
        paths = [T.write_combined(tmp_path / "c.tflite", omit=omit)]
    else:
        paths = list(T.write_split(tmp_path, omit=omit))
    have = set()
    for p in paths:
        have |= set(_runners(p)[0].get_signature_list())
    assert have == set(T.SIGS) - set(omit)


@pytest.mark.parametrize(
    "opts, expect_inputs, hist_key",
    [
        ({"hist_name": "args_1", "atok_name": "args_0", "hist_first": False},
         ["args_0", "args_1"], "args_1"),
        ({"hist_rank": 4}, ["args_0", "args_1"], "args_0"),
        ({"hist_name": "history", "atok_name": "args_0"}, ["args_0", "history"], "history"),
    ],
    ids=["history-second", "history-4d", "history-named"],
)
def test_step_input_variants(tmp_path, opts, expect_inputs, hist_key):
    it, run = _runners(T.write_model(tmp_path / "s.tflite", ["step"], **opts))
    details = run["step"].get_input_details()
    assert sorted(details) == expect_inputs
    ranks = {k: len(v["shape"]) for k, v in details.items()}
    assert ranks[hist_key] == opts.get("hist_rank", 5)
    rng = np.random.default_rng(3)
    hist = rng.standard_normal((1, 16, 16, 90, 52)).astype(np.float32)
    atok = rng.standard_normal((1, 16, 384)).astype(np.float32)
    atok_key = next(k for k in expect_inputs if k != hist_key)
    # The runner takes the five-dimensional history whatever rank the model declares.
    lat = run["step"](**{hist_key: hist, atok_key: atok})["output_0"]
    np.testing.assert_allclose(lat.reshape(16, 90, 52), T.ref_step(hist, atok), atol=1e-5)


def test_extra_signatures_and_encoder_scale(tmp_path):
    it, run = _runners(T.write_model(tmp_path / "x.tflite", ["enc"], extra=["aux"], enc_scale=2.0))
    assert sorted(it.get_signature_list()) == ["aux", "enc"]
    tempo = np.full(T.TEMPO_SAMPLES, 0.25, np.float32)
    np.testing.assert_allclose(run["enc"](args_0=tempo.reshape(1, -1))["output_0"], 0.5, atol=1e-6)


def test_unknown_signature_is_refused():
    with pytest.raises(ValueError, match="unknown signature"):
        T.build_model(["dec4"])
