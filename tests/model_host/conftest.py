import numpy as np
import pytest

from fixtures import tflite_models as T


@pytest.fixture(scope="session")
def combined_model(tmp_path_factory):
    """Path of a combined model with all five signatures."""
    return T.write_combined(tmp_path_factory.mktemp("models") / "combined_litert.tflite")


@pytest.fixture(scope="session")
def canon():
    """A canon latent with distinct small values per channel."""
    c = np.empty((16, 90, 52), np.float32)
    for ch in range(16):
        c[ch] = 0.02 + 0.01 * ch
    c.flags.writeable = False  # shared by the whole session
    return c


@pytest.fixture
def cpuinfo(tmp_path):
    """A processor-information file whose flags allow the int8 variant."""
    p = tmp_path / "cpuinfo"
    p.write_text("processor\t: 0\nflags\t\t: fpu avx2 avx_vnni\n")
    return p
