"""Base-verification policy for two-file ondrel-2 bundles.

An identity model only renders the right face with the exact shared encoder it
was cut against, so a bundle names that encoder by content: its manifest lists
a dependency ``{"id": SHARED_ENC_ID, "sha256": "<64 hex digits>"}`` under
"dependencies". Bases live in a content store, one file per digest, named
``<store>/<sha256>`` or ``<store>/<sha256[:2]>/<sha256>``; the store is
``$ORVANE_DEPS_DIR`` when set, else ``~/.orvane/deps``.

The model host imports this module by name; it must stay importable on its own
(no package-relative imports).
"""

import hashlib
import os
import re

SHARED_ENC_ID = "ondrel2/shared-enc"

_HEX64 = re.compile(r"[0-9a-f]{64}")
_BLOCK = 4 * 1024 * 1024


def base_sha256_of(dependencies):
    """The declared base digest of a manifest's "dependencies" value, or None.

    A digest written in upper case is taken in lower case. Any other text is
    returned as declared: it then matches no store entry and no file, so the
    bundle is refused rather than treated as one that declares nothing. The
    host quotes it in log lines, so characters that could forge a line of its
    own are escaped.
    """
    if not isinstance(dependencies, list):
        return None
    for dep in dependencies:
        if isinstance(dep, dict) and dep.get("id") == SHARED_ENC_ID:
            sha = dep.get("sha256")
            if not isinstance(sha, str):
                return None
            low = sha.strip().lower()
            if _HEX64.fullmatch(low):
                return low
            return sha if sha.isprintable() else sha.encode("unicode_escape").decode("ascii")
    return None


def dependency_store_dirs():
    """The content store's directories, read from the environment at each call."""
    env = os.environ.get("ORVANE_DEPS_DIR", "").strip()
    if env:
        return [os.path.expanduser(env)]
    return [os.path.expanduser(os.path.join("~", ".orvane", "deps"))]


def store_candidates(want_sha, dirs):
    """Store paths that would hold ``want_sha``, flat layout first.

    Only a well-formed digest is turned into a path, so a declared value can
    never point the lookup outside the store.
    """
    if not isinstance(want_sha, str) or not _HEX64.fullmatch(want_sha):
        return
    for d in dirs:
        yield os.path.join(d, want_sha)
        yield os.path.join(d, want_sha[:2], want_sha)


def verify_base(path, want_sha):
    """True when the file's bytes hash to ``want_sha`` (lowercase hex)."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            block = f.read(_BLOCK)
            if not block:
                break
            h.update(block)
    return h.hexdigest() == want_sha
