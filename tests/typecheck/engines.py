"""Every engine of the local render interface is a RenderEngine to a type
checker, and each one that states its frame rate a RatedRenderEngine: every
line must check clean under `mypy --strict` (scripts/typecheck.sh)."""
from orvane._engine_protocol import RatedRenderEngine, RenderEngine
from orvane._ondrel2.engine import Ondrel2Engine
from orvane._open import _FixtureEngine, _SessionEngine
from orvane._p2u.engine import P2UEngine


def engines(o2: Ondrel2Engine, unified: P2UEngine, session: _SessionEngine, fixture: _FixtureEngine) -> None:
    every: list[RenderEngine] = [o2, unified, session, fixture]
    rated: list[RatedRenderEngine] = [o2, unified, session]
