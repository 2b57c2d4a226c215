"""The LiteRT model chain over real interpreters of the fixture models."""

import os
import pathlib

import numpy as np
import pytest

from fixtures import tflite_models as T
from orvane._ondrel2 import _model_host as host

NEED = "); need combined_litert.tflite OR shared-enc.tflite + identity.tflite"


@pytest.fixture
def chain(combined_model, canon):
    return host.LitertChain(combined_model, canon, 2)


@pytest.mark.parametrize("form", [str, lambda p: [p], pathlib.Path, os.fsencode, lambda p: (p,)])
def test_path_forms_build_one_interpreter(combined_model, canon, form):
    c = host.LitertChain(form(combined_model), canon, 1)
    assert len(c._its) == 1
    assert c._hist_key == "args_0" and c._atok_key == "args_1"
    for name in ("enc", "tok", "step", "dec16", "dec8"):
        assert getattr(c, name) is not None


def test_first_file_wins_and_split_works(tmp_path, canon):
    enc_a = T.write_model(tmp_path / "a.tflite", ["enc", "tok14"], enc_scale=2.0)
    enc_b, ident = T.write_split(tmp_path)  # its encoder has scale 1
    c = host.LitertChain([enc_a, enc_b, ident], canon, 1)
    assert len(c._its) == 3
    tempo = np.full(T.TEMPO_SAMPLES, 0.25, np.float32)
    np.testing.assert_allclose(c.run_enc(tempo), 0.5, atol=1e-6)


def _missing_message(missing, paths, have):
    return (f"LiteRT chain missing signature(s) {missing!r} across {paths!r} (have {have!r}" + NEED)


@pytest.mark.parametrize(
    "files, missing, have",
    [
        ([("c.tflite", T.SIGS[:4], ())], ["dec8"], ["dec16", "enc", "step", "tok14"]),
        ([("e.tflite", ["enc"], ["aux"]), ("i.tflite", ["step", "dec16"], ())],
         ["tok14", "dec8"], ["aux", "dec16", "enc", "step"]),
        ([], ["enc", "tok14", "step", "dec16", "dec8"], []),
    ],
    ids=["no-dec8", "two-files-with-extra", "no-files"],
)
def test_missing_signatures(tmp_path, canon, files, missing, have):
    paths = [T.write_model(tmp_path / n, sigs, extra=extra) for n, sigs, extra in files]
    with pytest.raises(RuntimeError) as ei:
        host.LitertChain(paths, canon, 1)
    assert str(ei.value) == _missing_message(missing, paths, have)


def _staged():
    if not hasattr(host, "_STAGED"):
        host._STAGED = []
    return host._STAGED


@pytest.mark.parametrize("complete", [True, False], ids=["built", "missing-signature"])
def test_staged_copies_are_deleted_once_interpreters_exist(tmp_path, canon, complete):
    staged = T.write_combined(tmp_path / "tmp_combined_litert.tflite", omit=() if complete else ("dec8",))
    in_place = T.write_model(tmp_path / "in_place.tflite", ["enc"])
    listed = _staged()
    listed.append(staged)
    try:
        if complete:
            host.LitertChain([staged, in_place], canon, 1)
        else:
            with pytest.raises(RuntimeError, match="missing signature"):
                host.LitertChain([staged, in_place], canon, 1)
        assert not os.path.exists(staged)
        assert staged not in host._STAGED
        assert os.path.exists(in_place)  # never listed: used where it lies
    finally:
        if staged in host._STAGED:
            host._STAGED.remove(staged)


@pytest.mark.parametrize(
    "opts, hist_key, atok_key",
    [
        ({"hist_name": "args_1", "atok_name": "args_0", "hist_first": False}, "args_1", "args_0"),
        ({"hist_rank": 4}, "args_0", "args_1"),
        ({"hist_name": "history", "atok_name": "args_0"}, "history", "args_0"),
    ],
    ids=["history-second", "no-5d-input", "history-named"],
)
def test_step_input_choice(tmp_path, canon, opts, hist_key, atok_key):
    path = T.write_combined(tmp_path / "c.tflite", **opts)
    c = host.LitertChain(path, canon, 1)
    assert (c._hist_key, c._atok_key) == (hist_key, atok_key)
    h = c.new_hist()
    atok = np.full((16, 384), 0.5, np.float32)
    np.testing.assert_allclose(c.run_step(h, atok), T.ref_step(h, atok), atol=1e-5)


def test_canon_history_and_shift(combined_model, canon):
    mine = canon.astype(np.float64)
    chain = host.LitertChain(combined_model, mine, 1)
    assert chain.canon.shape == (16, 4680) and chain.canon.dtype == np.float32
    mine[0, 0, 0] = 5.0  # later changes to the caller's array do not reach the chain
    assert chain.canon[0, 0] == np.float32(0.02)
    h, h2 = chain.new_hist(), chain.new_hist()
    assert h.shape == (1, 16, 16, 90, 52) and h.dtype == np.float32 and h.flags.c_contiguous
    assert (h[0] == chain.canon[:, None, :].reshape(16, 1, 90, 52)).all()
    h2[0, 0, 0] = 9.0
    assert h[0, 0, 0, 0, 0] != 9.0
    lats = [np.full((16, 90, 52), k, np.float64) for k in range(1, 17)]
    host.LitertChain.shift_hist(h, lats[0])
    assert (h[0, :, :15] == chain.canon.reshape(16, 1, 90, 52)).all()
    assert (h[0, :, 15] == 1.0).all()
    for lat in lats[1:]:
        host.LitertChain.shift_hist(h, lat)
    assert [float(h[0, 3, t, 5, 5]) for t in range(16)] == [float(k) for k in range(1, 17)]
    with pytest.raises(ValueError):
        host.LitertChain.shift_hist(h, np.zeros(10, np.float32))


def test_encoder_tokeniser_and_step(chain):
    rng = np.random.default_rng(5)
    tempo = (rng.standard_normal(T.TEMPO_SAMPLES) * 0.1).astype(np.float32)
    feats = chain.run_enc(tempo)
    np.testing.assert_allclose(feats, T.ref_enc(tempo), atol=1e-6)
    tok = chain.run_tok(feats)
    assert tok.shape == (14, 16, 384)
    h = chain.new_hist()
    lat = chain.run_step(h, tok[3])
    assert lat.shape == (16, 90, 52)
    np.testing.assert_allclose(lat, T.ref_step(h, tok[3]), atol=1e-5)
    # Results stay valid through later runner calls.
    keep = lat.copy()
    chain.run_step(h, tok[4])
    assert (lat == keep).all()
    with pytest.raises(ValueError):
        chain.run_enc(np.zeros(35199, np.float32))
    with pytest.raises(ValueError):
        chain.run_step(h, np.zeros(100, np.float32))


def test_build_dec_inputs_binding():
    lats = [np.full((16, 90, 52), j + 1, np.int16) for j in range(6)]
    xs, n = host.build_dec_inputs(lats, 6, None)
    assert n == 21 and xs.shape == (21, 36, 90, 52) and xs.dtype == np.float32
    assert (xs[0, :16] == 1).all() and (xs[0, 16:32] == 1).all() and (xs[0, 35] == 1).all()
    assert (xs[1:5, :16] == 2).all() and (xs[1:5, 16:32] == 1).all()
    assert (xs[:, 32:36].sum(axis=1) == 1).all()
    xs, n = host.build_dec_inputs(lats, 1, np.zeros(74880))
    assert n == 4 and (xs[0, 16:32] == 0).all() and (xs[0, 32] == 1).all()
    xs, n = host.build_dec_inputs(lats, 0, None)
    assert n == 0 and xs.shape == (0, 36, 90, 52)
    with pytest.raises(ValueError):
        host.build_dec_inputs([np.zeros(5)], 1, None)


@pytest.mark.parametrize("n", [21, 32, 9, 8, 0])
def test_decoding_frames_and_batch(chain, n):
    rng = np.random.default_rng(n)
    xs = rng.random((max(n, 1) + 2, 36, 90, 52), dtype=np.float32)
    imgs = chain.run_dec_frames(xs, n)
    assert len(imgs) == n
    if n == 0:
        assert chain.run_dec_batch(xs, 0).shape == (0, 3, 720, 416)
        return
    rgb = T.ref_dec_rgb(xs[:n])
    for k, img in enumerate(imgs):
        assert img.shape == (3, 720, 416) and img.dtype == np.float32 and img.flags.writeable
        np.testing.assert_allclose(img[:, 100, 200], rgb[k], atol=1e-5)
    assert imgs[0].base is not None and imgs[0].base is imgs[min(n, 8) - 1].base  # views of one batch output
    batch = chain.run_dec_batch(xs, n)
    assert batch.shape == (n, 3, 720, 416)
    for k in (0, n - 1):
        assert (batch[k] == imgs[k]).all()
