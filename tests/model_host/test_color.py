"""Colour correction as the host loads it and the renderer passes it on."""
import hashlib
import json

import numpy as np
import pytest

from orvane._ondrel2 import _model_host as mh

IDENTITY = np.tile(np.arange(256, dtype=np.uint8), (3, 1))


def test_constants():
    assert (mh.COLOR_MEMBER, mh.COLOR_ENV, mh.COLOR_LOG_PREFIX) == (
        "color.json", "ONDREL2_COLOR_CORRECT", "colour-correct:")


def test_record_keeps_what_it_is_given_and_takes_nothing_else():
    lut = IDENTITY.copy()
    cc = mh.ColorCorrect("lut", lut=lut, source="s")
    assert (cc.kind, cc.lut is lut, cc.gain, cc.bias, cc.source) == ("lut", True, None, None, "s")
    with pytest.raises(AttributeError):
        cc.kind = "gain_bias"
    with pytest.raises(AttributeError):
        cc.extra = 1
    with pytest.raises(TypeError):
        mh.ColorCorrect("lut", IDENTITY)  # tables are keyword-only
    for bad in (IDENTITY.astype(np.int64) + 1, np.full((3, 256), np.nan)):
        with pytest.raises(ValueError, match="0..255"):
            mh.ColorCorrect("lut", lut=bad)  # no silent wrap
    # A table of another numeric type inside 0..255 is a table all the same.
    for same in (IDENTITY.astype(np.float64), IDENTITY.tolist()):
        rgb = np.arange(4 * 5 * 3, dtype=np.uint8).reshape(4, 5, 3)
        np.testing.assert_array_equal(mh.ColorCorrect("lut", lut=same).apply(rgb), rgb)


@pytest.mark.parametrize("raw", [
    json.dumps({"lut": IDENTITY.tolist()}).encode(),
    bytearray(json.dumps({"lut": IDENTITY.tolist()}).encode()),
    json.dumps({"lut": IDENTITY.tolist()}),
    {"lut": IDENTITY},
])
def test_parse_accepts_bytes_text_and_mappings(raw):
    cc, msg = mh.parse_color_correct(raw, source="/a/b!color.json")
    assert msg == "per-channel LUT (model->driver) from /a/b!color.json"
    assert cc.kind == "lut" and cc.source == "/a/b!color.json"
    assert cc.lut.dtype == np.uint8 and cc.lut.shape == (3, 256)
    np.testing.assert_array_equal(cc.lut, IDENTITY)


@pytest.mark.parametrize("raw,reason", [
    (None, "this container carries no color.json"),
    (b"", "color.json is present but is not parsable json ("),
    (b"\xef\xbb\xbf{}", "color.json is present but is not parsable json ("),
    (b"{\"a\": \"\xff\"}", "color.json is present but is not parsable json ("),
    (b"[]", "color.json is present but is not a json object (got list)"),
    (b"null", "color.json is present but is not a json object (got NoneType)"),
    ({"lut": [[300] * 256] * 3}, "color.json: 'lut' is not a uint8 array ("),
    ({"lut": [[1.5] * 256] * 2}, "color.json: 'lut' has shape (2, 256), the contract is (3, 256)"),
    ({"gain": [1, float("nan"), 1], "bias": [0, 0, 0]}, "color.json: 'gain'/'bias' are not float arrays ("),
    (b'{"gain": [1, 1, 1], "bias": [0, 1e999, 0]}', "color.json is present but is not parsable json ("),
    ({"gain": [1, 1, 1, 1], "bias": [0, 0, 0]}, "color.json: gain(4,)/bias(3,), the contract is (3,)/(3,)"),
    ({"gain": [1, 1, 1]}, "color.json is present but carries neither a 'lut' nor a 'gain'+'bias' (keys: ['gain'])"),
])
def test_parse_refusals_are_reasons_not_errors(raw, reason):
    cc, msg = mh.parse_color_correct(raw)
    assert cc is None
    assert msg.startswith(reason), msg


def test_parse_type_error_for_other_values():
    with pytest.raises(TypeError):
        mh.parse_color_correct(42)


def test_apply_and_describe_both_kinds():
    rgb = np.array([[[250, 10, 100], [0, 255, 3]]], np.uint8)
    gb = mh.ColorCorrect("gain_bias", gain=np.array([1.1, 1, 1.005], np.float32),
                         bias=np.array([0, -20, 0], np.float32))
    out = gb.apply(rgb)
    np.testing.assert_array_equal(out, [[[255, 0, 100], [0, 235, 3]]])
    assert out is not rgb and rgb[0, 0, 0] == 250 and out.flags.c_contiguous
    assert gb.describe() == "per-channel gain=[1.1, 1.0, 1.005] bias=[0.0, -20.0, 0.0]"
    inv = mh.ColorCorrect("lut", lut=255 - IDENTITY)
    np.testing.assert_array_equal(inv.apply(rgb), 255 - rgb)
    ident = mh.ColorCorrect("lut", lut=IDENTITY)
    assert ident.describe().endswith("R max 0 mean 0.0/G max 0 mean 0.0/B max 0 mean 0.0")
    with pytest.raises(ValueError):
        ident.apply(np.zeros((2, 2, 3), np.float32))


def test_descriptor():
    assert mh.color_descriptor(None) is None
    d = mh.color_descriptor(mh.ColorCorrect("lut", lut=IDENTITY))
    assert list(d) == ["kind", "sha256"]
    assert d == {"kind": "lut", "sha256": hashlib.sha256(bytes(range(256)) * 3).hexdigest()}
    d = mh.color_descriptor(mh.ColorCorrect("gain_bias", gain=[1, 1, 1], bias=[0, 0, 0]))
    assert d["sha256"] == hashlib.sha256(b"\x00\x00\x80\x3f" * 3 + b"\x00" * 12).hexdigest()


@pytest.mark.parametrize("value,on", [
    (None, True), ("", True), ("  ", True), ("0", False), ("OFF", False), (" No ", False),
    ("False", False), ("none", True), ("2", True), ("disabled", True), ("0.0", True)])
def test_switch_is_read_at_each_use(monkeypatch, value, on):
    if value is None:
        monkeypatch.delenv("ONDREL2_COLOR_CORRECT", raising=False)
    else:
        monkeypatch.setenv("ONDREL2_COLOR_CORRECT", value)
    assert mh._color_enabled() is on


def test_switched_off_does_not_touch_the_bundle(monkeypatch, tmp_path):
    monkeypatch.setenv("ONDREL2_COLOR_CORRECT", "off")
    cc, report = mh.load_color_correct(str(tmp_path / "missing-bundle"))
    assert cc is None
    assert report.startswith("colour-correct: DISABLED by ONDREL2_COLOR_CORRECT=0 — ")


@pytest.fixture
def dir_bundle(tmp_path, monkeypatch):
    monkeypatch.delenv("ONDREL2_COLOR_CORRECT", raising=False)
    return tmp_path


def test_load_from_a_directory_bundle(dir_bundle):
    (dir_bundle / "color.json").write_text(json.dumps({"gain": [1.1, 1, 0.95], "bias": [0, 0, 0]}))
    cc, report = mh.load_color_correct(str(dir_bundle))
    assert cc.kind == "gain_bias" and cc.source == f"{dir_bundle}!color.json"
    assert report == "colour-correct: APPLIED — per-channel gain=[1.1, 1.0, 0.95] bias=[0.0, 0.0, 0.0]"


@pytest.mark.parametrize("content,reason", [
    (None, "this container carries no color.json"),
    ('{"lut": [[256]]}', "color.json: 'lut' is not a uint8 array ("),
])
def test_load_not_applied(dir_bundle, content, reason):
    if content is not None:
        (dir_bundle / "color.json").write_text(content)
    cc, report = mh.load_color_correct(str(dir_bundle))
    assert cc is None
    assert report.startswith("colour-correct: NOT APPLIED — " + reason)
    assert report.endswith(". The frames are the raw model output. A container carries the correction only if "
                           "its producer packed one, so this says nothing about whether the identity HAS one; "
                           "it is not an error and the render proceeds.")
