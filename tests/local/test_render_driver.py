"""The render driver of Avatar.render(): the generator protocol, stopping a
render early, the completeness check, statistics and error mapping."""

import collections.abc
import gc
import logging
import re
import sys
import types

import pytest

from fixtures.open_doubles import (
    BYTES_PER_FRAME,
    BYTES_PER_SECOND,
    BorrowUnavailable,
    EngineFailed,
    EngineUnavailable,
    RecordingEngine,
    assert_unchained,
    op,
    session_mod,
)
from orvane._errors import AvatarError, Failed, InvalidAvatar, NotSupported

NO_FRAMES = (
    "no frames came out of that render \u2014 check that the audio has speech in it, then try again"
)


def clip_for(frames):
    """A whole clip that implies ``frames`` frames at the session rate."""
    return b"\0" * (frames * BYTES_PER_FRAME)


@pytest.fixture
def avatar(op, session_mod):
    def make(engine=None, engine_id="pellar2-light"):
        return op.Avatar(engine if engine is not None else RecordingEngine(), engine_id)

    return make


# --- generator protocol --------------------------------------------------


def test_render_is_a_generator_that_yields_the_engines_frames_unchanged(avatar):
    eng = RecordingEngine(n=3)
    av = avatar(eng)
    gen = av.render(b"\1\2")
    assert isinstance(gen, collections.abc.Generator)
    assert iter(gen) is gen
    assert eng.calls == []  # nothing runs before the first iteration
    assert next(gen) == ("frame", 0)
    assert gen.send("ignored") == ("frame", 1)  # a sent value is ignored
    assert list(gen) == [("frame", 2)]
    assert eng.pieces == [b"\1\2"]
    with pytest.raises(StopIteration):
        next(gen)
    assert eng.count("interrupt") == 0


def test_send_non_none_to_a_fresh_render_is_refused(avatar):
    eng = RecordingEngine()
    gen = avatar(eng).render(b"x")
    with pytest.raises(TypeError, match="just-started generator"):
        gen.send(1)
    assert next(gen) == ("frame", 0)


def test_a_render_that_iterates_itself_is_refused(avatar):
    class Reentrant(RecordingEngine):
        def _run(self, chunks):
            list(chunks)
            yield next(self.gen)

    eng = Reentrant()
    gen = avatar(eng).render(b"x")
    eng.gen = gen
    with pytest.raises(Failed) as err:
        next(gen)
    assert isinstance(err.value.detail, ValueError)
    assert "already executing" in str(err.value.detail)
    assert eng.count("interrupt") == 1


# --- stopping early -------------------------------------------------------


def _three_of_ten(avatar, caplog):
    eng = RecordingEngine(n=10)
    av = avatar(eng)
    av._render_stats = "previous"
    gen = av.render(b"x")
    assert [next(gen) for _ in range(3)] == [("frame", i) for i in range(3)]
    return eng, av, gen


@pytest.mark.parametrize("how", ["close", "throw", "drop", "cycle"])
def test_a_render_stopped_early_interrupts_the_engine_once(avatar, caplog, how):
    caplog.set_level(logging.INFO, logger="orvane")
    eng, av, gen = _three_of_ten(avatar, caplog)
    if how == "close":
        assert gen.close() is None
        gen.close()  # a second close does nothing
    elif how == "throw":
        with pytest.raises(Failed) as err:
            gen.throw(RuntimeError("stop"))
        assert str(err.value) == "the render stopped"
        assert_unchained(err.value)
    elif how == "drop":
        del gen
    else:
        holder = [gen]
        holder.append(holder)  # a cycle only the collector can free
        del gen, holder
        gc.collect()
    assert eng.count("interrupt") == 1
    assert av._render_stats == "previous"
    assert caplog.records == []
    assert eng.count("close") == 0


def test_close_or_drop_before_the_first_iteration_touches_nothing(avatar):
    eng = RecordingEngine()
    av = avatar(eng)
    av.render(b"x").close()
    gen = av.render(b"x")
    del gen
    gc.collect()
    assert eng.calls == []
    assert av._render_stats is None


def test_throw_into_a_fresh_render_runs_nothing(avatar):
    eng = RecordingEngine()
    av = avatar(eng)
    gen = av.render(b"x")
    with pytest.raises(KeyError):
        gen.throw(KeyError, "k")
    assert eng.calls == []
    with pytest.raises(StopIteration):
        next(gen)


def test_an_interrupt_that_fails_takes_the_place_of_the_close(avatar):
    class BadInterrupt(RecordingEngine):
        def interrupt(self):
            super().interrupt()
            raise OSError("reset failed")

    eng = BadInterrupt(n=5)
    gen = avatar(eng).render(b"x")
    next(gen)
    with pytest.raises(Failed) as err:
        gen.close()
    assert str(err.value) == "the render stopped"
    assert isinstance(err.value.detail, OSError)
    assert eng.count("interrupt") == 1


# --- error mapping while streaming ----------------------------------------


@pytest.mark.parametrize(
    "error, expected_class, message, detail",
    [
        (EngineUnavailable("no device", detail="gpu"), NotSupported, "no device", "gpu"),
        (EngineFailed("session died", detail="rc=3"), Failed, "session died", "rc=3"),
        (BorrowUnavailable("lease gone", detail="kind"), Failed, "lease gone", "kind"),
        (RuntimeError("boom"), Failed, "the render stopped", None),
    ],
)
def test_engine_errors_become_public_errors(avatar, error, expected_class, message, detail):
    eng = RecordingEngine(n=5, fail_at=2, error=error)
    av = avatar(eng)
    gen = av.render(b"x")
    assert list(next(gen) for _ in range(2))
    with pytest.raises(AvatarError) as err:
        next(gen)
    assert type(err.value) is expected_class
    assert str(err.value) == message
    assert err.value.detail == (detail if detail is not None else error)
    assert_unchained(err.value)
    assert eng.count("interrupt") == 1
    assert av._render_stats is None


@pytest.mark.parametrize("error", [InvalidAvatar("gone"), KeyboardInterrupt()])
def test_public_errors_and_interpreter_signals_pass_unchanged(avatar, error):
    eng = RecordingEngine(n=5, fail_at=1, error=error)
    gen = avatar(eng).render(b"x")
    next(gen)
    with pytest.raises(type(error)) as err:
        next(gen)
    assert err.value is error
    assert eng.count("interrupt") == 1


def test_frames_that_cannot_be_iterated_stop_the_render(avatar):
    class NotIterable(RecordingEngine):
        def frames(self, chunks):
            return 42

    eng = NotIterable()
    with pytest.raises(Failed) as err:
        next(avatar(eng).render(b"x"))
    assert str(err.value) == "the render stopped"
    assert isinstance(err.value.detail, TypeError)
    assert eng.count("interrupt") == 1


def test_a_bad_piece_of_an_iterable_reaches_the_caller_through_the_engine(avatar):
    eng = RecordingEngine(n=2)
    with pytest.raises(Failed) as err:
        list(avatar(eng).render([b"ok", 7]))
    assert str(err.value) == "the render stopped"
    assert isinstance(err.value.detail, TypeError)
    assert eng.pieces == [b"ok"]
    assert eng.count("interrupt") == 1


# --- failures before the engine's frames run --------------------------------


def test_a_released_avatar_refuses_at_the_first_iteration(avatar):
    eng = RecordingEngine()
    av = avatar(eng)
    av._release()
    gen = av.render(b"x")  # no error yet
    with pytest.raises(Failed) as err:
        next(gen)
    assert str(err.value) == "this avatar is closed"
    assert err.value.detail is None
    assert eng.calls == ["close"]


def test_a_release_does_not_stop_a_render_under_way(avatar):
    eng = RecordingEngine(n=3)
    av = avatar(eng)
    gen = av.render(b"x")
    next(gen)
    av._release()
    assert list(gen) == [("frame", 1), ("frame", 2)]
    assert eng.calls == ["frames", "close"]


def test_failures_to_start_leave_statistics_and_engine_alone(avatar, monkeypatch):
    class FramesRaise(RecordingEngine):
        def frames(self, chunks):
            self.calls.append("frames")
            raise ValueError("bad engine")

    eng = FramesRaise()
    av = avatar(eng)
    av._render_stats = "previous"
    with pytest.raises(ValueError, match="bad engine"):
        next(av.render(b"x"))
    with pytest.raises(TypeError):
        next(av.render(42))  # a whole input that cannot be read
    monkeypatch.setitem(sys.modules, "orvane._borrow", None)
    with pytest.raises(ImportError):
        next(av.render(b"x"))
    assert eng.calls == ["frames"]
    assert av._render_stats == "previous"


# --- completeness check -----------------------------------------------------


@pytest.mark.parametrize(
    "expected, delivered, ok",
    [
        (100, 98, True),
        (100, 97, False),
        (50, 48, True),
        (50, 47, False),
        (149, 147, True),
        (149, 146, False),
        (150, 147, True),
        (150, 146, False),
        (200, 196, True),
        (1000, 980, True),
        (1000, 979, False),
        (3, 1, True),
        (3, 0, False),
        # An empty render is never a success, even where the floor is at or below 0.
        (1, 0, False),
        (2, 0, False),
    ],
)
def test_floor_of_a_whole_clip(avatar, expected, delivered, ok):
    eng = RecordingEngine(n=delivered, fps=25)
    render = avatar(eng).render(clip_for(expected))
    if ok:
        assert len(list(render)) == delivered
        return
    with pytest.raises(Failed) as err:
        list(render)
    assert_unchained(err.value)
    if delivered == 0:
        assert str(err.value) == NO_FRAMES
    else:
        assert str(err.value).startswith(f"that render stopped early \u2014 {delivered} frames")
    assert eng.count("interrupt") == 0


def test_short_render_message_and_detail(avatar):
    eng = RecordingEngine(n=90, fps=25, stop_reason="unfinished")
    with pytest.raises(Failed) as err:
        list(avatar(eng, "pellar2-light").render(clip_for(100)))
    assert str(err.value) == (
        "that render stopped early \u2014 90 frames came out of the 100 this audio should "
        "produce, so the video would be short. Render it again."
    )
    assert err.value.detail == (
        "engine=pellar2-light delivered 90 frames, expected >= 98 (audio implies 100 at 25 fps);"
        " the render ended on: unfinished"
    )


def test_short_detail_quotes_any_text_unchanged(avatar, op, monkeypatch):
    # An engine id or stop reason may hold surrogate escapes (from a path).
    monkeypatch.setattr(op, "_expected_frames", lambda clip, fps: 10)
    odd = "x\udcff\ud800"
    for n, detail in [(3, f"engine={odd} delivered 3 frames, expected >= 8 (audio implies 10 at 25 fps);"
                          f" the render ended on: {odd}"),
                      (0, f"engine={odd} delivered 0 frames")]:
        with pytest.raises(Failed) as err:
            list(avatar(RecordingEngine(n=n, fps=25, stop_reason=odd), odd).render(b"x"))
        assert err.value.detail == detail


def test_short_detail_without_rate_or_stop_reason(avatar, op, monkeypatch):
    monkeypatch.setattr(op, "_expected_frames", lambda clip, fps: 10)
    eng = RecordingEngine(n=3)
    with pytest.raises(Failed) as err:
        list(avatar(eng, "ondrel2").render(b"x"))
    assert err.value.detail == (
        "engine=ondrel2 delivered 3 frames, expected >= 8 (audio implies 10 at ? fps);"
        " the render ended on: not recorded"
    )


def test_no_frame_detail_names_the_engine(avatar):
    with pytest.raises(Failed) as err:
        list(avatar(RecordingEngine(n=0), "ondrel2").render(b"x" * 10))
    assert err.value.detail == "engine=ondrel2 delivered 0 frames"


@pytest.mark.parametrize(
    "audio, fps, frames",
    [
        (clip_for(1000), None, 1),  # no rate: one frame is enough
        (b"\0" * (BYTES_PER_FRAME - 2), 25, 0),  # below one frame: nothing expected...
        ([clip_for(100)] * 3, 25, 1),  # an iterable never has an expected count
    ],
)
def test_no_expected_count(avatar, audio, fps, frames):
    eng = RecordingEngine(n=frames, fps=fps)
    render = avatar(eng).render(audio)
    if frames:
        assert len(list(render)) == frames
    else:
        with pytest.raises(Failed, match="no frames came out"):  # ...but no frame still fails
            list(render)


def test_session_module_without_rates_fails_after_statistics(avatar, session_mod):
    del session_mod.BYTES_PER_FRAME
    eng = RecordingEngine(n=3, fps=25)
    av = avatar(eng)
    with pytest.raises(Failed) as err:
        list(av.render(clip_for(3)))
    assert str(err.value) == "the render stopped"
    assert av._render_stats.frames == 3
    assert eng.count("interrupt") == 0


@pytest.mark.parametrize(
    "clip, fps, expected",
    [
        (None, 25, None),
        (clip_for(100), None, None),
        (clip_for(100), 0, None),
        (clip_for(100), 25, 100),
        (clip_for(100), 30, 120),
        (clip_for(100), 12.5, 50),
        (b"\0" * (BYTES_PER_SECOND + 1279), 25, 25),  # truncated
        (b"\0" * 1279, 25, None),  # below 1
    ],
)
def test_expected_frames(op, session_mod, clip, fps, expected):
    assert op._expected_frames(clip, fps) == expected


# --- statistics -----------------------------------------------------------


def test_statistics_are_stored_and_logged(avatar, caplog):
    caplog.set_level(logging.INFO, logger="orvane")
    eng = RecordingEngine(n=4)
    av = avatar(eng)
    list(av.render(b"x"))
    st = av._render_stats
    assert st.frames == 4 and st == (4, st.render_seconds, st.render_fps)
    assert st.render_seconds >= 1e-9
    assert st.render_fps == pytest.approx(4 / st.render_seconds)
    (rec,) = caplog.records
    assert rec.name == "orvane" and rec.levelno == logging.INFO
    assert re.fullmatch(
        r"orvane: render 4 frames in \d+\.\d\d s = \d+\.\d fps steady state "
        r"\(first audio push -> last frame; model load excluded\)",
        rec.getMessage(),
    )


def test_no_statistics_without_a_piece_or_a_frame(avatar, caplog):
    caplog.set_level(logging.INFO, logger="orvane")

    class NoPieces(RecordingEngine):
        def _run(self, chunks):
            yield "frame"  # never takes a piece: the render has no start time

    av = avatar(NoPieces())
    av._render_stats = "previous"
    assert list(av.render(b"x")) == ["frame"]
    assert av._render_stats is None

    assert caplog.records == []  # no statistics, no line


def test_a_render_without_frames_stores_none_before_failing(avatar):
    av = avatar(RecordingEngine(n=0))
    av._render_stats = "previous"
    with pytest.raises(Failed, match="no frames came out"):
        list(av.render(b"x"))
    assert av._render_stats is None


def test_render_clock_starts_at_the_first_piece_taken(op):
    clock = op._RenderClock()
    pieces = clock.chunks(iter([b"a", b"b"]))
    assert clock._t0 is None and clock.stats() is None
    assert next(pieces) == b"a"
    t0 = clock._t0
    assert t0 is not None
    assert next(pieces) == b"b" and clock._t0 == t0
    clock.frame()
    st = clock.stats()
    assert st.frames == 1 and clock._n == 1
    assert st.render_seconds == max(clock._t1 - t0, 1e-9)


# --- writing a file -------------------------------------------------------


@pytest.mark.parametrize("out", ["out.mp4", ""])
def test_render_to_a_file_goes_through_the_command_line_module(avatar, monkeypatch, tmp_path, out):
    calls = []
    main = types.ModuleType("orvane.__main__")
    main._write = lambda av, audio, path: calls.append((av, audio, path)) or 17
    monkeypatch.setitem(sys.modules, "orvane.__main__", main)
    eng = RecordingEngine()
    av = avatar(eng)
    target = tmp_path / out if out else out
    assert av.render(b"pcm", out_mp4=target) == 17
    assert calls == [(av, b"pcm", str(target))]
    assert eng.calls == []
