"""Records that enter and leave the streaming runtime.

`VideoControl` is one input unit (a piece of speech, or the end of an
utterance), `VideoFrame` one output unit (a picture with its slice of audio),
`AudioChunk` the mono int16 audio that both carry. Frames are copied with
`dataclasses.replace`; they may also carry extra marks set as attributes.
"""
import uuid
from dataclasses import dataclass
from typing import Any, Optional

import numpy as np

# Full scale of int16 PCM: float samples are multiplied by it before their cast
# to int16, int16 samples divided by it.
INT16_MAX = 32767


def _int16_samples(data):
    if isinstance(data, (bytes, bytearray, memoryview)):
        # Little-endian 16-bit PCM; an odd byte count is not PCM.
        return np.frombuffer(data, dtype="<i2")
    arr = np.asarray(data)
    if arr.dtype != np.int16:
        raise TypeError(f"audio samples must be int16 PCM, not {arr.dtype}")
    return arr.reshape(-1)


@dataclass(eq=False)
class AudioChunk:
    """Mono int16 samples (`data`, an int16 array) at `sample_rate` Hz."""

    data: Any
    sample_rate: int
    last_chunk: bool = False

    def __post_init__(self):
        self.data = _int16_samples(self.data)

    @property
    def num_samples(self):
        return int(self.data.size)


@dataclass(eq=False)
class VideoControl:
    """One input unit: audio, the id of the message it belongs to, or an end of speech."""

    audio: Optional[AudioChunk] = None
    message_id: Optional[str] = None
    end_of_speech: bool = False

    @classmethod
    def from_audio(cls, data, sample_rate, last_chunk=True):
        # Every piece gets an id, so that a piece opens an utterance when none is open.
        return cls(
            audio=AudioChunk(data=data, sample_rate=sample_rate, last_chunk=bool(last_chunk)),
            message_id=uuid.uuid4().hex,
        )


@dataclass(eq=False)
class VideoFrame:
    """One output unit: a BGR picture (height x width x 3 uint8) and/or its audio."""

    bgr_image: Optional[np.ndarray] = None
    audio_chunk: Optional[AudioChunk] = None
    frame_index: int = 0
    source_message_id: Optional[str] = None
    end_of_speech: bool = False
