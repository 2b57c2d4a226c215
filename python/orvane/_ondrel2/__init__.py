from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)

__all__ = ["Ondrel2Engine"]


def __getattr__(name):
    # Loaded on first use: the model host program imports this package too,
    # and needs none of the engine's machinery.
    if name == "Ondrel2Engine":
        from .engine import Ondrel2Engine

        return Ondrel2Engine
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
