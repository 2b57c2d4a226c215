"""Errors of the asyncio streaming runtime."""

__all__ = ["OrvaneError", "ModelLoadError", "ModelNotFoundError", "RuntimeNotReadyError"]


class OrvaneError(Exception):
    """Base of the streaming runtime's errors."""


class ModelLoadError(OrvaneError):
    """A model exists but could not be loaded."""


class ModelNotFoundError(OrvaneError):
    """Nothing exists at the given model path."""


class RuntimeNotReadyError(OrvaneError):
    """The operation needs a loaded model."""
