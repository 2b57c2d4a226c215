"""Session adapter: video from speech onset until the avatar rests, the quiet
deadline, or a render with no speech; its errors and the session calls it makes."""
import itertools
import time

import pytest

from fixtures import local_avatars as la

import orvane._open as o
from orvane import _session
from orvane._borrow import BorrowUnavailable
from orvane._errors import InvalidAvatar, NotSupported

FRAME = _session.BYTES_PER_FRAME


@pytest.fixture(autouse=True)
def module_state(monkeypatch):
    # The quiet time is short, so that renders that wait it out end quickly.
    monkeypatch.setattr(o, "_QUIET", 0.05)


def engine(tmp_path, **session):
    return o._SessionEngine(la.session_avatar(tmp_path / "avatar", **session))


def scripted(tmp_path, *steps, **session):
    return engine(tmp_path, timeline=list(steps), **session)


def render(eng, pieces=(b"",)):
    return list(eng.frames(iter(pieces)))


def test_speech_from_onset_to_rest(tmp_path):
    eng = engine(tmp_path)
    assert eng.frames_per_second == _session.FPS and not hasattr(eng, "stop_reason")
    pcm = la.speech_pcm(0.4, lead_s=0.2, tail_s=0.2)
    frames = render(eng, [pcm[:3000], pcm[3000:]])
    # 0.2 s of leading silence (5 frames) is cut; speech and the pause after it stay.
    assert len(frames) == len(pcm) // FRAME - 5
    assert eng.stop_reason == "idle-frame (avatar returned to rest)"
    calls = eng._s.calls
    assert calls[0] == "reset" and calls.count("end") == 1 and calls[-1] == "end"
    assert calls.count("push") == 2 and eng._s.pushed == [pcm[:3000], pcm[3000:]]


def test_frames_made_after_the_last_push_are_drained(tmp_path):
    eng = engine(tmp_path, latency=0.02)  # the session needs time: frames arrive during the drain
    pcm = la.speech_pcm(0.4)
    assert len(render(eng, [pcm])) == len(pcm) // FRAME
    assert eng.stop_reason == "idle-frame (avatar returned to rest)"


@pytest.mark.parametrize(
    "quiet, text", [(0.05, "quiet-deadline (0s with no frame)"), (0.6, "quiet-deadline (1s with no frame)")]
)
def test_quiet_deadline_ends_a_session_that_never_rests(tmp_path, monkeypatch, quiet, text):
    monkeypatch.setattr(o, "_QUIET", quiet)
    eng = engine(tmp_path, rest=False)
    t0 = time.monotonic()
    frames = render(eng, [la.speech_pcm(0.2)])
    waited = time.monotonic() - t0
    assert len(frames) == 5 and eng.stop_reason == text
    assert waited >= quiet
    assert eng._s.calls[-1] == "check_render"  # checked once more before giving up


def test_silence_ends_as_no_speech_after_the_deadline(tmp_path):
    eng = engine(tmp_path)  # an avatar that heard nothing idles at the frame rate
    assert render(eng, [bytes(FRAME * 4)]) == []
    assert eng.stop_reason == "no-speech-in-utterance"


@pytest.mark.parametrize(
    "quiet, steps, delivered, reason",
    [
        # lead frames dropped; after onset an idle frame in the piece phase is delivered;
        # the idle frame in the drain ends the render and is not delivered
        (0.05, [{"frame": "lead"}, {"frame": "idle"}, {"frame": "speech"}, {"frame": "idle"}, {"after_end": 1},
                {"frame": "speech"}, {"frame": "idle"}, {"frame": "speech"}],
         ["speech", "idle", "speech"], "idle-frame (avatar returned to rest)"),
        # onset in the drain; each delivered frame renews the deadline, so two gaps
        # that together outlast the quiet time still end on the idle frame
        (0.2, [{"after_end": 1}, {"frame": "lead"}, {"frame": "speech"}, {"wait": 0.12}, {"frame": "speech"},
               {"wait": 0.12}, {"frame": "idle"}],
         ["speech", "speech"], "idle-frame (avatar returned to rest)"),
        # before onset, non-speech keeps the drain alive until the deadline, then ends it;
        # a gap with no frame past the deadline would have ended it as quiet instead
        (0.05, [{"after_end": 1}, {"frame": "lead"}, {"frames": "lead", "for": 0.25}, {"frame": "speech"}],
         [], "no-speech-in-utterance"),
        (0.05, [{"after_end": 1}, {"frame": "speech"}], ["speech"], "quiet-deadline (0s with no frame)"),
    ],
    ids=["piece-and-drain-kinds", "renewed-deadline", "no-speech", "quiet"],
)
def test_scripted_timelines(tmp_path, monkeypatch, quiet, steps, delivered, reason):
    monkeypatch.setattr(o, "_QUIET", quiet)
    eng = scripted(tmp_path, *steps)
    pulled = {}  # frame identity -> its kind, as the session gave them
    original_pull = eng._s.pull

    def pull():
        r = original_pull()
        if r is not None:
            pulled[id(r[0])] = r[1]
        return r

    eng._s.pull = pull
    frames = render(eng, [b"\0\0"])
    names = {_session.LP_UTT_SPEECH: "speech", _session.LP_UTT_IDLE: "idle", _session.LP_UTT_LEAD: "lead"}
    assert [names[pulled[id(f)]] for f in frames] == delivered
    assert eng.stop_reason == reason


def test_render_stopped_early_is_unfinished_and_the_next_one_resets(tmp_path):
    eng = engine(tmp_path)
    it = eng.frames(iter([la.speech_pcm(1.0)]))
    next(it), next(it)
    del it
    assert eng.stop_reason == "unfinished" and "end" not in eng._s.calls
    eng.interrupt()
    eng._s.calls.clear()
    frames = render(eng, [la.speech_pcm(0.2)])
    assert eng._s.calls[0] == "reset" and len(frames) == 5


def test_no_pieces_still_drains(tmp_path):
    eng = engine(tmp_path)
    assert render(eng, []) == []
    assert eng._s.calls[:2] == ["reset", "end"] and eng.stop_reason == "no-speech-in-utterance"


def test_calling_frames_does_nothing_until_iterated(tmp_path):
    eng = engine(tmp_path)
    it = eng.frames(itertools.repeat(b"", 0))
    assert eng._s.calls == [] and not hasattr(eng, "stop_reason")
    list(it)
    assert eng._s.calls[0] == "reset"


@pytest.mark.parametrize(
    "step, error",
    [
        ({"raise": "EngineFailed", "message": "model crashed", "detail": "d"}, _session.EngineFailed),
        ({"raw": 5}, TypeError),
        ({"raw": [1, 2, 3]}, ValueError),
        ({"raw": (1,)}, ValueError),
    ],
)
def test_session_errors_pass_out_and_leave_the_render_unfinished(tmp_path, step, error):
    eng = scripted(tmp_path, {"frame": "speech"}, step)
    it = eng.frames(iter([b"\0\0"]))
    next(it)
    with pytest.raises(error):
        next(it)
    assert eng.stop_reason == "unfinished"
    with pytest.raises(StopIteration):
        next(it)


def test_guard_checks_every_frame_and_its_refusal_passes_out(tmp_path):
    eng = engine(tmp_path, borrow={"frames": 3, "message": "lease ran out", "kind": "lease"})
    it = eng.frames(iter([la.speech_pcm(0.4)]))
    assert len([next(it) for _ in range(3)]) == 3
    with pytest.raises(BorrowUnavailable, match="lease ran out"):
        next(it)


def test_missing_borrow_attribute_fails_before_the_render_starts(tmp_path):
    class Bare:
        def reset(self):
            raise AssertionError("reset must not run")

    eng = o._SessionEngine("unused", Bare())
    with pytest.raises(AttributeError):
        render(eng)
    assert not hasattr(eng, "stop_reason")


@pytest.mark.parametrize(
    "refusal, public",
    [
        ({"error": "BorrowUnavailable", "kind": "install", "message": "needs a newer CPU", "detail": "avx2"}, NotSupported),
        ({"error": "BorrowUnavailable", "kind": "", "message": "broken avatar", "detail": "x"}, InvalidAvatar),
        ({"error": "BorrowUnavailable", "message": "no kind at all", "detail": None}, InvalidAvatar),
    ],
)
def test_borrow_refusal_at_setup_becomes_a_public_error(tmp_path, refusal, public):
    with pytest.raises(public) as e:
        engine(tmp_path, refuse=refusal)
    assert str(e.value) == refusal["message"]
    assert e.value.__cause__ is None and e.value.__suppress_context__


@pytest.mark.parametrize("name", ["EngineFailed", "EngineUnavailable", "AvatarOutdated"])
def test_other_session_errors_at_setup_pass_unchanged(tmp_path, name):
    with pytest.raises(getattr(_session, name)):
        engine(tmp_path, refuse={"error": name, "message": "m", "detail": "d", "code": 3})


def test_manifest_problems_pass_out(tmp_path):
    with pytest.raises(FileNotFoundError):
        o._SessionEngine(str(tmp_path))
    (tmp_path / "manifest.json").write_bytes(b"{not json")
    with pytest.raises(ValueError):
        o._SessionEngine(str(tmp_path))


def test_ready_session_is_used_without_reading_anything(tmp_path, monkeypatch):
    monkeypatch.setattr(o, "_materialise", lambda s: pytest.fail("no cache lookup"))
    s = _session.Session(str(tmp_path), {})
    eng = o._SessionEngine(str(tmp_path / "nowhere"), session=s)
    assert eng._s is s and eng.frames_per_second == _session.FPS


def test_interrupt_never_fails_and_close_closes(tmp_path):
    eng = engine(tmp_path)
    session = eng._s
    eng.close()
    assert session.calls[-1] == "close"
    eng.interrupt()  # reset on a closed session raises inside; interrupt swallows it
    eng._s = None
    eng.interrupt()
