"""What the local render interface asks of an engine.

`Avatar.render` (orvane._open) drives every engine the same way, and every
engine is written in the same outline, in this order:

    settings   the engine's constants (frame rate, frame size, limits), then
               its own errors and the private pieces it renders with
    init       the constructor: loads the avatar, or refuses it
    frames     once per render: the frames of an iterator of PCM pieces
    interrupt  when a render stops before its frames ran out
    close      once, when the avatar is released

The engine's private machinery follows, in sections named after the step
they serve ("init: the host process", "frames: block by block", ...). The
engines: `Ondrel2Engine` (orvane._ondrel2.engine), `P2UEngine`
(orvane._p2u.engine), and the two adapters bound in orvane._open,
`_SessionEngine` (session avatars) and `_FixtureEngine` (first-generation
avatars on the native runtime), whose C++ file keeps the same order per
adapter. Each class docstring says, in this order, what the frames are, the
stop reasons and the errors; each of the three methods' docstrings begins as
the protocol's does.

Nothing here is called: the driver reaches the three methods by name and
reads the optional attributes with a default. The protocols are for readers,
type checkers and isinstance().
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator
from typing import Protocol, runtime_checkable

__all__ = ["RatedRenderEngine", "RenderEngine"]


@runtime_checkable
class RenderEngine(Protocol):
    """An engine of the local render interface: `frames`, `interrupt`, `close`.

    Two attributes are optional; the driver reads each with a default:
    - `frames_per_second`, the engine's frame rate (see `RatedRenderEngine`);
    - `stop_reason`, text that says why the last render's frames ended,
      quoted when a render comes out short ("not recorded" when absent). An
      engine may leave it absent until its first render starts.

    Failures are raised: `EngineFailed` or `EngineUnavailable` of
    orvane._session, `BorrowUnavailable` of orvane._borrow, a public error of
    orvane._errors, or any other error, which the driver reports as "the
    render stopped".
    """

    def frames(self, chunks: Iterator[bytes]) -> Iterable[object]:
        """The frames of one render of `chunks`, made as they are taken.

        `chunks` gives 16 kHz mono signed 16-bit little-endian PCM pieces:
        the whole clip as one piece, or the caller's pieces, each converted
        when the engine takes it (taking one may raise the audio input's
        errors, which the engine lets through). Every frame reaches the
        caller unchanged; the render ends when the frames run out.
        """
        ...

    def interrupt(self) -> None:
        """Stop the render under way and ready the engine for the next one.

        Called at most once per render, when it ends before its frames ran
        out; must not raise.
        """
        ...

    def close(self) -> None:
        """Let go of what the engine holds; called once, when the avatar is released."""
        ...


@runtime_checkable
class RatedRenderEngine(RenderEngine, Protocol):
    """An engine that states its frame rate.

    For a whole clip the driver then expects the clip's duration times
    `frames_per_second` frames, and fails a render that gives clearly fewer.
    """

    @property
    def frames_per_second(self) -> float:
        """Frames per second of speech."""
        ...
