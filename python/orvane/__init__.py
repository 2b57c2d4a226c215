"""orvane: talking-avatar video from speech, rendered on this machine."""
# The one place the version is written: the build reads it from here.
__version__ = "0.1.0"

# A development build keeps the compiled modules in its own tree; let that
# tree, when it is on sys.path, serve the same package.
from pkgutil import extend_path
from typing import TYPE_CHECKING

__path__ = extend_path(__path__, __name__)

if TYPE_CHECKING:
    # What the lazy names below are, for type checkers.
    from ._open import open as open
    from .runtime_async import AsyncOrvane

    AsyncAvatar = AsyncOrvane


def __getattr__(name: str) -> object:
    # `orvane.open` loads the local render module only when first asked for,
    # so that importing the package stays light.
    if name == "open":
        from ._open import open

        globals()["open"] = open
        return open
    if name == "AsyncAvatar":
        # The package's asyncio class, loaded only when first asked for.
        from .runtime_async import AsyncOrvane

        globals()["AsyncAvatar"] = AsyncOrvane
        return AsyncOrvane
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
