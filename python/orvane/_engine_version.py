"""Which engines are of the second generation.

A second-generation engine keeps one runtime for a whole stream and resets it
between utterances, and needs to be told when an utterance ends before it
renders that utterance's last frames.
"""

_V2_ENGINES = frozenset({"pellar2-light", "pellar2-golden", "pellar2-unified", "ondrel2"})


def is_v2_engine(engine_id):
    """True when `engine_id` (text or None) names a second-generation engine."""
    return isinstance(engine_id, str) and engine_id in _V2_ENGINES
