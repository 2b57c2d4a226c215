"""Per-test models of the streaming-runtime tests, built in the test's own directory."""
import pytest

from fixtures import local_avatars as la
from fixtures.streaming_runtime import SPT


@pytest.fixture
def model(tmp_path):
    """A first-generation model directory: 8 x 6 pictures, 640 samples per tick."""
    return la.pellar1_avatar(tmp_path / "model", samples_per_tick=SPT)
