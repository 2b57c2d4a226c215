"""Which engine an avatar needs, read from its ``manifest.json``.

An avatar is an unpacked directory or one container file (IMX or zip).  Its
manifest is a JSON object whose "engine" names the model family and
generation ("pellar1", "pellar2-light", "pellar2-golden", "pellar2-unified",
"ondrel2").  An avatar without a manifest predates manifests: "pellar1".
"""

import json
import os

_MANIFEST = "manifest.json"
_NO_MANIFEST_ENGINE = "pellar1"
# A manifest is a few lines of JSON; one past this is not read at all (a small
# archive could otherwise inflate gigabytes into memory).  The model host's
# bundle reader caps JSON members at the same size.
_MANIFEST_LIMIT = 16 << 20


def read_manifest(path):
    """The parsed manifest of the avatar at ``path``, or None when it has none.

    A file-system failure is an OSError; a manifest that is not UTF-8 JSON, or
    one too large to be a manifest, raises a ValueError.
    """
    path = os.fspath(path)
    if os.path.isdir(path):
        member = os.path.join(path, _MANIFEST)
        if not os.path.isfile(member):
            return None
        with open(member, "rb") as fh:
            data = fh.read(_MANIFEST_LIMIT + 1)
        if len(data) > _MANIFEST_LIMIT:
            raise ValueError(f"{member} holds more than {_MANIFEST_LIMIT} bytes; no manifest is that large")
    else:
        os.stat(path)  # a missing avatar is a file-system error, not "no manifest"
        from orvane._ondrel2._model_host import _member_bytes

        _name, data = _member_bytes(path, [_MANIFEST], limit=_MANIFEST_LIMIT)
        if data is None:
            return None
    return json.loads(bytes(data))


def resolve_engine(manifest):
    """The engine id that ``manifest`` names; ValueError when it names none."""
    if not isinstance(manifest, dict):
        raise ValueError("the avatar's manifest is not a JSON object")
    engine = manifest.get("engine")
    if not isinstance(engine, str) or not engine:
        raise ValueError("the avatar's manifest names no engine")
    return engine


def engine_id_for_path(path):
    """The engine id of the avatar at ``path`` ("pellar1" without a manifest)."""
    manifest = read_manifest(path)
    if manifest is None:
        return _NO_MANIFEST_ENGINE
    return resolve_engine(manifest)
