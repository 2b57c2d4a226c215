"""Blink-model parameters read from a parsed blink fit."""
import copy
import json

import numpy as np
import pytest

from orvane._p2u import host


def _doc():
    return {
        "hazard": {
            "w": [0.5] * 30,
            "b": -3,
            "cal": {"eo": {"delta": 1}, "xb": {"delta": 0.25}},
            "mu_x": [0.0] * 30,
            "sd_x": [1.0] * 30,
        },
        "lib_rel": [[0.0, 0.8, 0.05], [0.1, 0.9, -0.05], [0.0, 0.7, 0.0500001], [0.2, 0.6, 0.0]],
        "lib_pre": [0.1, 0.2, 0.3, 0.4],
        "lib_flut": [True, False, True, 0],
        "q_flut_val": 1,
        "u": [0.01] * 12,
        "resid": {"B": [[0.0] * 12] * 3, "V": [[0.0] * 12], "ar": [{"a1": 0.5, "a2": 0.1, "sig": 0.01}]},
        "REFRACT": 3.9,
        "causal": {"AWIN": [[-25, 0], [-5, 1], (-3, -1)]},
        "ignored": "anything",
    }


def test_fields_from_a_document():
    r = _doc()
    g = host.E3Params(r)
    assert g.w.dtype == np.float64 and g.w.shape == (30,)
    assert type(g.b) is float and g.b == -2.0
    assert np.array_equal(g.lib, [[0.0, 0.8, 0.05], [0.1, 0.9, -0.05], [0.2, 0.6, 0.0]])
    assert g.lib.dtype == np.float64
    assert g.pre.tolist() == [0.1, 0.2, 0.4] and g.flut.tolist() == [True, False, False]
    assert g.flut.dtype == bool
    assert type(g.q) is float and g.q == 1.0
    assert g.k == 150
    assert g.u.shape == (12,)
    assert g.res is r["resid"]
    assert g.REF == 3 and type(g.REF) is int
    assert g.aw == [(-25, 0), (-5, 1), (-3, -1)]


def test_calibration_changes_only_b():
    a, b = host.E3Params(_doc(), "eo"), host.E3Params(_doc(), cal="xb")
    assert (a.b, b.b) == (-2.0, -2.75)
    for f in ("w", "mu_x", "sd_x", "lib", "pre", "flut", "u"):
        assert np.array_equal(getattr(a, f), getattr(b, f))
    assert (a.q, a.k, a.REF, a.aw) == (b.q, b.k, b.REF, b.aw)


@pytest.mark.parametrize(
    "edit, check",
    [
        (lambda r: r.update(REFRACT=-2.5), lambda g: g.REF == -2),
        (lambda r: r.update(u=0.02), lambda g: g.u.shape == () and g.u == 0.02),
        (lambda r: r["hazard"].update(w=[1, 2]), lambda g: g.w.dtype == np.int64),
        (lambda r: r.update(lib_rel=[[0.0, np.nan], [0.0, 1.0]], lib_pre=[1, 2], lib_flut=[1, 0]),
         lambda g: g.lib.shape == (0, 2) and g.pre.shape == (0,) and g.flut.shape == (0,)),
        (lambda r: r["causal"].update(AWIN=[[1, 2, 3]]), lambda g: g.aw == [(1, 2, 3)]),
        (lambda r: r.update(k=3), lambda g: g.k == 150),
    ],
    ids=["negative-refract", "scalar-u", "int-weights", "all-dropped", "three-item-window", "k-fixed"],
)
def test_document_variants(edit, check):
    r = _doc()
    edit(r)
    assert check(host.E3Params(r))


@pytest.mark.parametrize(
    "edit, error",
    [
        (lambda r: r.pop("hazard"), KeyError),
        (lambda r: r["hazard"]["cal"].pop("eo"), KeyError),
        (lambda r: r.pop("REFRACT"), KeyError),
        (lambda r: r["causal"].pop("AWIN"), KeyError),
        (lambda r: r.update(lib_rel=[[0.0, 0.0], [0.0]]), ValueError),
        (lambda r: r.update(lib_pre=[0.1, 0.2]), IndexError),
        (lambda r: r.update(q_flut_val="high"), ValueError),
    ],
    ids=["no-hazard", "unknown-cal", "no-refract", "no-awin", "ragged-lib", "short-pre", "bad-q"],
)
def test_unusable_documents_fail(edit, error):
    r = _doc()
    edit(r)
    with pytest.raises(error):
        host.E3Params(r)


def test_parsed_json_round_trip():
    r = json.loads(json.dumps(_doc()))
    g = host.E3Params(r)
    assert g.aw == [(-25, 0), (-5, 1), (-3, -1)] and g.lib.shape == (3, 3)
