"""Helpers shared by the unified renderer's asset tests."""

import importlib

import pytest


def host_module():
    return importlib.import_module("orvane._p2u.host")


class RecordingE3:
    """Stands in for the blink-model parameters where a test only needs to see
    what the pack hands over (the parsed fit and the calibration name)."""

    def __init__(self, r, cal="eo"):
        self.r = r
        self.cal = cal


def make_pack(d):
    """An asset pack of the test fixtures written to `d`, loaded (with the
    blink-model parameters stood in for where the module has none)."""
    from fixtures import unified_pack as up

    h = host_module()
    with pytest.MonkeyPatch.context() as mp:
        if not hasattr(h, "E3Params"):
            mp.setattr(h, "E3Params", RecordingE3, raising=False)
        return h.Pack(str(up.write_pack(d)))


@pytest.fixture
def host(monkeypatch):
    h = host_module()
    if not hasattr(h, "E3Params"):
        monkeypatch.setattr(h, "E3Params", RecordingE3, raising=False)
    return h
