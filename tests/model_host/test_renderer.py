"""The chunk renderer on real LiteRT interpreters of the fixture models."""

import gc
import sys

import numpy as np
import pytest

from fixtures import tflite_models as T
from orvane._ondrel2 import _model_host as host

FRAME_BYTES = 720 * 416 * 3


@pytest.fixture(scope="module")
def chain(tmp_path_factory):
    path = T.write_combined(tmp_path_factory.mktemp("renderer") / "combined_litert.tflite")
    canon = np.full((16, 90, 52), 0.1, np.float32)
    return host.LitertChain(path, canon, 2)


def _speech(n, seed=0):
    return (np.random.default_rng(seed).standard_normal(n) * 0.2).astype(np.float32)


def _indices(recs):
    return [i for i, _ in recs]


def test_schedule_and_records(chain):
    r = host.Renderer(chain)
    assert r.cc is None and r.rtf() is None and r.rgb_threads >= 1
    a = _speech(69600)
    r.feed(a[:25599])
    assert r.ready_chunks() == []
    r.feed(a[25599:25600])
    c0 = r.ready_chunks()
    assert _indices(c0) == list(range(3, 25))
    view = c0[0][1]
    assert isinstance(view, memoryview) and view.readonly and view.nbytes == FRAME_BYTES
    assert c0[1][1] is view  # the first image twice, one view
    with pytest.raises(TypeError):
        view[0] = 1
    r.feed(a[25600:44000])
    assert _indices(r.ready_chunks()) == list(range(25, 57))
    r.feed(a[44000:])
    assert _indices(r.ready_chunks()) == list(range(57, 89))
    assert r._c_n == 3 and r._c_wall > 0
    assert r.rtf() == pytest.approx(r._c_wall / 3 / 1.6)
    assert r.buf_base == 51200 and r.fed_samples == 69600


def _render(chain, audio, blocks):
    r = host.Renderer(chain)
    out, pos = [], 0
    for b in blocks:
        r.feed(audio[pos:pos + b])
        pos += b
        out += [(i, bytes(v)) for i, v in r.ready_chunks()]
    return out


def test_records_do_not_depend_on_how_audio_was_split(chain):
    a = _speech(69600, seed=3)
    whole = _render(chain, a, [len(a)])
    assert _indices(whole) == list(range(3, 89))
    assert _render(chain, a, [800] * 87) == whole
    ragged = [1000, 0, 24600, 1, 18399, 25600]
    assert sum(ragged) == len(a)
    assert _render(chain, a, ragged) == whole
    assert _render(chain, _speech(69600, seed=4), [len(a)]) != whole


def _expected_chunk0(chain, audio):
    """Pixel colours of chunk 0 recomputed with numpy from the model formulas."""
    win = np.zeros(44000, np.float32)
    win[:25600] = audio[:25600]
    tempo = host.tempo_wsola(win) * np.float32(3.0)
    tok = T.ref_tok(T.ref_enc(tempo))
    hist = chain.new_hist()
    lats = []
    for j in range(6):
        lat = T.ref_step(hist, tok[j])
        host.LitertChain.shift_hist(hist, lat)
        lats.append(lat)
    xs, n = host.build_dec_inputs(lats, 6, None)
    rgb = T.ref_dec_rgb(xs[:n])
    return np.clip(rgb * np.float32(255.0), 0, 255).astype(np.uint8)


def test_pixels_follow_the_model_outputs(chain):
    a = _speech(25600, seed=5)
    r = host.Renderer(chain)
    r.feed(a)
    recs = r.ready_chunks()
    want = _expected_chunk0(chain, a)
    got = np.array([np.frombuffer(v, np.uint8).reshape(720, 416, 3)[360, 200] for _, v in recs[1:]])
    assert np.abs(got.astype(int) - want.astype(int)).max() <= 1
    # Every pixel of a decoded image carries the same colour here.
    frame = np.frombuffer(recs[5][1], np.uint8).reshape(720, 416, 3)
    assert (frame == frame[0, 0]).all()


def test_colour_correction_is_applied(chain):
    a = _speech(25600, seed=6)
    plain = _render(chain, a, [len(a)])
    lut = np.tile(255 - np.arange(256, dtype=np.uint8), (3, 1))
    r = host.Renderer(chain, host.ColorCorrect("lut", lut=lut))
    r.feed(a)
    inverted = [(i, bytes(v)) for i, v in r.ready_chunks()]
    assert _indices(inverted) == _indices(plain)
    for (_, p), (_, q) in zip(plain, inverted):
        assert (np.frombuffer(p, np.uint8) + np.frombuffer(q, np.uint8) == 255).all()


def test_flush_renders_what_the_audio_reaches(chain):
    r = host.Renderer(chain)
    assert _indices(r.flush_chunks()) == list(range(3, 25))  # nothing fed: chunk 0 from silence
    assert r.flush_chunks() == []

    r = host.Renderer(chain)
    a = _speech(95200, seed=7)
    r.feed(a[:44000])
    assert _indices(r.ready_chunks()) == list(range(3, 57))
    assert _indices(r.flush_chunks()) == list(range(57, 89))
    assert r.flush_chunks() == []
    r.feed(a[44000:95199])
    assert r.ready_chunks() == []
    r.feed(a[95199:])
    assert _indices(r.ready_chunks()) == list(range(89, 121))  # the stream went on after the flush


def test_reset_and_record_lifetime(chain):
    r = host.Renderer(chain)
    r.feed(_speech(44000, seed=8))
    old = r.ready_chunks()
    kept = [bytes(v) for _, v in old]
    r.reset()
    assert (r.ci, r.px_frame, r.fed_samples, r._c_n, r._c_wall, r.rtf()) == (0, 3, 0, 0, 0.0, None)
    r.feed(_speech(44000, seed=9))
    new = r.ready_chunks()
    assert _indices(new) == list(range(3, 57))
    assert bytes(new[10][1]) != kept[10]
    del r
    gc.collect()
    assert [bytes(v) for _, v in old] == kept  # views outlive later chunks, resets and the renderer


def test_feed_checks_and_windows(chain):
    r = host.Renderer(chain)
    r.feed(np.zeros((0, 3), np.float32))
    r.feed(np.array([], np.int16))
    assert r.fed_samples == 0
    with pytest.raises(ValueError, match="one-dimensional PCM required"):
        r.feed(np.zeros((2, 3), np.float32))
    with pytest.raises(ValueError, match="one-dimensional PCM required"):
        r.feed(np.float32(1.0))
    r.feed(np.arange(30000, dtype=np.int32)[::-1][::-1])  # converted, any stride
    w = r._window(2)
    assert w[0] == 25600 and w[4399] == 29999 and w[4400] == 0
    assert [host.Renderer._need(c) for c in range(4)] == [25600, 44000, 69600, 95200]
    with pytest.raises(OverflowError):  # never a wrapped sample offset
        host.Renderer._need(2**62)
    with pytest.raises(OverflowError):
        r._window(-(2**62))
    r.feed(np.zeros(40000, np.float32))
    r.ready_chunks()
    with pytest.raises(RuntimeError, match="consumed audio context requested"):
        r._window(2)


def test_model_errors_propagate(tmp_path):
    canon = np.zeros(74880, np.float32)
    with pytest.raises(ValueError):
        host.LitertChain(T.write_combined(tmp_path / "c.tflite"), np.zeros(10), 1)
    chain = host.LitertChain(T.write_combined(tmp_path / "c.tflite"), canon, 1)
    with pytest.raises(TypeError):
        host.Renderer(chain, cc="not a correction")
    with pytest.raises(TypeError, match="needs a LitertChain"):
        host.Renderer(object())


def test_runner_error_inside_a_chunk_reaches_the_caller(tmp_path):
    # "step" here is an encoder graph: the runner refuses the history inputs.
    path = T.write_model(tmp_path / "bad.tflite", ["enc", "tok14", "dec16", "dec8"], extra=["step"])
    chain = host.LitertChain(path, np.zeros(74880, np.float32), 1)
    r = host.Renderer(chain)
    r.feed(_speech(25600))
    with pytest.raises(ValueError):
        r.ready_chunks()
    assert (r.ci, r._c_n, r.fed_samples) == (0, 0, 25600)


def test_rendering_releases_the_gil_and_refuses_a_second_thread(chain):
    import threading

    r = host.Renderer(chain)
    r.feed(_speech(69600, seed=10))
    done = []
    worker = threading.Thread(target=lambda: done.append(len(r.ready_chunks())))
    refused = 0
    worker.start()
    while worker.is_alive():
        try:
            r._window(99)  # beyond the audio: never consumed
        except RuntimeError as e:
            assert "in use by another thread" in str(e)
            refused += 1
    worker.join()
    assert done == [86]
    assert refused > 0  # this thread ran while the other was rendering


def test_split_models_render_what_the_combined_model_renders(chain, tmp_path):
    enc, ident = T.write_split(tmp_path)
    split = host.LitertChain([enc, ident], np.full((16, 90, 52), 0.1, np.float32), 1)
    assert len(split._its) == 2
    a = _speech(44000, seed=12)
    assert _render(split, a, [len(a)]) == _render(chain, a, [len(a)])


@pytest.mark.parametrize(
    "opts",
    [{}, {"hist_name": "args_1", "atok_name": "args_0", "hist_first": False}, {"hist_rank": 4}],
    ids=["combined", "history-second", "no-5d-history"],
)
def test_zero_copy_glue_renders_what_the_runner_calls_render(tmp_path, opts):
    path = T.write_combined(tmp_path / "c.tflite", **opts)
    canon = np.full((16, 90, 52), 0.1, np.float32)
    was = host._litert_zero_copy(False)
    try:
        copying = host.LitertChain(path, canon, 1)
    finally:
        host._litert_zero_copy(was)
    direct = host.LitertChain(path, canon, 1)
    assert direct._zero_copy and not copying._zero_copy

    def records(chain):
        r = host.Renderer(chain)
        a = _speech(80000, seed=14)
        r.feed(a[:70000])
        out = [(i, bytes(v)) for i, v in r.ready_chunks()]
        r.feed(a[70000:])
        return out + [(i, bytes(v)) for i, v in r.flush_chunks()]  # a padded dec8 batch at the end

    refs = sys.getrefcount(direct._its[0]._interpreter)
    got = records(direct)
    assert _indices(got) == list(range(3, 121))
    assert got == records(copying)
    # No view of interpreter memory outlives a call (each one holds the
    # interpreter, which LiteRT then refuses to invoke or reallocate).
    after = sys.getrefcount(direct._its[0]._interpreter)
    assert after == refs
