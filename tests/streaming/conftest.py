"""Streaming-runtime tests: first-generation models built in the test's own
directory, and two small subclasses of AsyncAvatar that isolate the consumer
and the audio input from frame production."""
import asyncio
import json
import os

import pytest

from fixtures import local_avatars as la

from orvane._avatar import AsyncAvatar
from orvane._exceptions import RuntimeNotReadyError

SPT = 640


def arun(coro):
    return asyncio.run(coro)


@pytest.fixture
def model(tmp_path):
    """A first-generation model directory: 8 x 6 pictures, 640 samples per tick."""
    return la.pellar1_avatar(tmp_path / "model", samples_per_tick=SPT)


def with_engine(path, engine):
    """Gives the model directory at `path` a manifest naming `engine`."""
    with open(os.path.join(path, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump({"engine": engine}, f)
    return path


class QueueFed(AsyncAvatar):
    """A stream whose output queue the test fills itself: starting it starts no producer."""

    async def _ensure_running(self):
        if self._fixture is None or self._runtime is None:
            raise RuntimeNotReadyError("AsyncAvatar: no fixture loaded. Call create(model_path=...).")
        self._running = True


class ArrivalLog(AsyncAvatar):
    """Records the arrival bookkeeping calls that the audio input makes."""

    def __init__(self, **kw):
        super().__init__(**kw)
        self.arrivals = []

    def _note_arrival(self, seconds):
        self.arrivals.append(("note", seconds))

    def _arrival_ended(self):
        self.arrivals.append(("ended",))

    def _arrival_dropped(self):
        self.arrivals.append(("dropped",))
