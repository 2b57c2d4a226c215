"""Frame rate, sizes, sample rates, settings and the transaction id."""
import re
from types import SimpleNamespace

import pytest

from fixtures.streaming_runtime import arun

from orvane._avatar import AsyncAvatar
from orvane._exceptions import RuntimeNotReadyError


def test_before_a_model_is_loaded():
    a = AsyncAvatar()
    assert a.fps == 25 and a._engine_fps == 25 and a.settings.FPS == 25
    assert a.frame_width is None and a.frame_height is None
    assert a.sample_rate == 16000
    with pytest.raises(RuntimeNotReadyError, match=r"^Fixture not loaded; await create\(\) first\.$"):
        a.samples_per_tick


@pytest.mark.parametrize(
    "rate, spt, fps",
    [(16000, 640, 25), (16000, 800, 20), (16000, 700, 22), (500, 640, 1),
     (16000, 0, 25), (-16000, 640, 25), ("x", 640, 25), (16000, None, 25), (16000, 640.9, 25)],
)
def test_frame_rate_follows_the_models_cadence(rate, spt, fps):
    a = AsyncAvatar()
    a._fixture = SimpleNamespace(audio_sample_rate=rate, audio_samples_per_tick=spt)
    assert a.fps == fps and a._engine_fps == fps and a.settings.FPS == fps


def test_sizes_follow_the_output_size_or_the_model(model):
    a = arun(AsyncAvatar.create(model_path=model))
    assert (a.frame_width, a.frame_height) == (1280, 720)
    assert a.samples_per_tick == 640 and a.fps == 25
    a._output_size = None
    assert (a.frame_width, a.frame_height) == (8, 6)
    a._output_size = ("640", 360.0)
    assert (a.frame_width, a.frame_height) == (640, 360)


def test_settings_are_snapshots():
    a = AsyncAvatar(output_size=None)
    s1, s2 = a.settings, a.settings
    assert s1 is not s2
    for s in (s1, s2):
        assert (s.OUTPUT_WIDTH, s.INPUT_SAMPLE_RATE, s.PROCESS_IDLE_VIDEO, s.ALLOW_VIDEO_SCRIPT_UPDATE) == (1280, 16000, False, True)
    s1.FPS = 99
    assert a.fps == 25
    assert AsyncAvatar._SettingsProxy().FPS == 25 and AsyncAvatar._SettingsProxy(20.0).FPS == 20


def test_transaction_id():
    a = AsyncAvatar()
    t = a.transaction_id
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}", t)
    assert a.transaction_id == t
    a._regenerate_transaction_id()
    assert a.transaction_id != t
    a._transaction_id = ""
    assert a.transaction_id
