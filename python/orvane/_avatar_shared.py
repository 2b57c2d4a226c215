"""What the asyncio streaming runtime and its frame producer both use.

`orvane._avatar` (the stream: queues, tasks, the consumer) and
`orvane._avatar_producer` (the producer it owns) import these from here, so
neither needs the other at import time. `orvane._avatar` offers every name
again as its own.
"""
import asyncio

from . import _avatar_core
from ._models import INT16_MAX, VideoFrame

_SAMPLE_RATE_HZ = 16000
_FPS = 25
_LOOKBACK_TICKS = 3
_STREAM_FLUSH_PAD_TICKS = 8
_DEFAULT_OUTPUT_SIZE = (1280, 720)
_V2_DRAIN_STALL_S = 2.0
_V2_FLUSH_PAD_TICKS = 16
_FIRST_FRAME_WAIT_S = 1.0
_FIRST_FRAME_POLL_S = 0.01


class _StreamEnd:
    __slots__ = ()

    def __repr__(self):
        return "<end of stream>"


# End of stream on the output queue; always its last item, compared by identity.
_STREAM_END = _StreamEnd()
_SYNC_LEAD_S = 0.025
_O2_PREROLL_FRAMES = 36
_O2_CHUNK0_FRAMES = 21
_O2_CHUNK_FRAMES = 32
_O2_START_MARGIN_S = 0.15
_O2_R1_FACTOR = 1.35
_O2_FEED_SLICE_SAMPLES = 25600
_O2_CATCHUP_S = 0.5

# Why a stream cannot start, or take speech, on an object without a model.
_NO_MODEL = "AsyncAvatar: no fixture loaded. Call create(model_path=...)."


def _i16_to_f32(arr):
    """Samples as float32 divided by INT16_MAX, in the shape of `arr`."""
    return _avatar_core.i16_to_f32(arr, float(INT16_MAX))


def _resample_linear(pcm, src_sr, dst_sr):
    """`pcm` resampled linearly from `src_sr` to `dst_sr` Hz, in its own element type."""
    return _avatar_core.resample_linear(pcm, src_sr, dst_sr)


def _item_kind(item):
    """What an output item is, as the playout clock and the consumer tell items apart."""
    k = _avatar_core.ItemKind
    if item is _STREAM_END:
        return k.END
    if isinstance(item, BaseException):
        return k.ERROR
    if isinstance(item, VideoFrame):
        if item.bgr_image is not None:
            return k.PICTURE_EOS if item.end_of_speech else k.PICTURE
        return k.MARKER if item.end_of_speech else k.BLANK
    return k.OTHER


def _is_terminal(item):
    """The end of stream or an error: what ends a consumer's iteration."""
    return _avatar_core.is_terminal(_item_kind(item))


def _filter_queue(q, keep):
    """Leaves on `q` only the items for which `keep` is true, in their order.

    Nothing awaits, so no other task sees the queue half emptied; the items
    put back never exceed the room that taking them freed.
    """
    kept = []
    while True:
        try:
            it = q.get_nowait()
        except asyncio.QueueEmpty:
            break
        if keep(it):
            kept.append(it)
    for it in kept:
        q.put_nowait(it)
