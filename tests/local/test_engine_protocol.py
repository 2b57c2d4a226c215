"""Every engine follows one outline: what open() builds for each engine id,
and the test double the driver's tests use, is a RenderEngine with the
protocol's own method signatures, and a RatedRenderEngine when it states its
frame rate."""
import inspect

import pytest

from fixtures import local_avatars as la
from fixtures.open_doubles import RecordingEngine
from fixtures.real_avatars import ondrel2_bundle, unified_avatar

import orvane
import orvane._open as o
from orvane._engine_protocol import RatedRenderEngine, RenderEngine
from orvane._ondrel2.engine import Ondrel2Engine
from orvane._p2u.engine import P2UEngine


def parameters(cls, name):
    """(name, kind, has no default) of each parameter of the method but self."""
    fn = getattr(cls, name)
    try:
        sig = inspect.signature(fn)
    except ValueError:  # a bound C++ method: its signature comes as text
        scope = {}
        exec("from __future__ import annotations\n%s: pass" % fn.__nb_signature__[0][0], scope)
        sig = inspect.signature(scope[name])
    return [(p.name, p.kind, p.default is p.empty) for p in list(sig.parameters.values())[1:]]


def opened(make):
    return lambda tmp_path: orvane.open(make(tmp_path / "avatar"))


@pytest.mark.parametrize(
    "make, engine_type, rated",
    [
        (opened(la.session_avatar), o._SessionEngine, True),
        (opened(la.pellar1_avatar), o._FixtureEngine, False),
        (opened(ondrel2_bundle), Ondrel2Engine, True),
        (opened(unified_avatar), P2UEngine, True),
        (lambda _: o.Avatar(RecordingEngine(), "double"), RecordingEngine, False),
        (lambda _: o.Avatar(RecordingEngine(fps=25), "double"), RecordingEngine, True),
    ],
    ids=["session", "first-generation", "ondrel2", "unified", "double", "double with a rate"],
)
def test_every_engine_follows_the_protocol(tmp_path, monkeypatch, make, engine_type, rated):
    monkeypatch.setenv("ORVANE_CACHE_DIR", str(tmp_path / "cache"))
    with make(tmp_path) as avatar:
        engine = avatar._engine
        assert type(engine) is engine_type
        assert isinstance(engine, RenderEngine)
        assert isinstance(engine, RatedRenderEngine) == rated
        if rated:
            assert engine.frames_per_second > 0
        for name in ("frames", "interrupt", "close"):
            assert parameters(engine_type, name) == parameters(RenderEngine, name), name
        assert not isinstance(avatar, RenderEngine)  # the check can say no
