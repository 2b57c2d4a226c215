"""Public errors of local rendering, and ``refuse``, which builds them.

The message is what the user reads; ``detail`` keeps whatever explains it for
whoever debugs (the underlying error, an engine's own detail, a summary text).
The underlying error travels only as ``detail``: callers raise the returned
error without chaining, so tracebacks stay short and user-facing.
"""

import logging

__all__ = ["AvatarError", "InvalidAvatar", "NotSupported", "Failed", "refuse"]

_log = logging.getLogger("orvane")


class AvatarError(Exception):
    """Base of the public errors of local rendering."""

    def __init__(self, message="", detail=None):
        super().__init__(message)
        self.message = message
        self.detail = detail

    def __str__(self):
        return str(self.message)


class InvalidAvatar(AvatarError):
    """The avatar is missing or cannot be used."""


class NotSupported(AvatarError):
    """The avatar cannot run on this machine."""


class Failed(AvatarError):
    """Anything else went wrong."""


class _Outdated(InvalidAvatar):
    """The avatar was built for an older engine; ``code`` says which check failed."""

    def __init__(self, message="", code=None, detail=None):
        super().__init__(message, detail)
        self.code = code


def refuse(error_class, message, detail):
    """Return a new ``error_class`` carrying ``message`` and ``detail``.

    Nothing is raised here; the caller raises the result (``from None``).
    The detail is logged at debug level so that it can be found when the
    application turns that level on.
    """
    err = error_class(message, detail)
    if detail is not None:
        _log.debug("orvane: %s: %s (%r)", error_class.__name__, message, detail)
    return err
