"""The package's public asyncio entry point."""
import asyncio
import os
from pathlib import Path

from ._exceptions import ModelNotFoundError
from ._loader import NativeFixtureLoaderMixin

__all__ = ["AsyncOrvane"]


class AsyncOrvane(NativeFixtureLoaderMixin):
    """An avatar model loaded for asyncio callers; `start()` makes it ready to stream."""

    def __init__(self, *, num_threads: int = 0) -> None:
        self._num_threads = num_threads
        self._fixture = None
        self._runtime = None
        self._model_path = None

    @classmethod
    async def create(cls, *, model_path: str | os.PathLike[str] | None = None, num_threads: int = 0,
                     **_ignored: object) -> "AsyncOrvane":
        if model_path is None:
            raise ValueError("AsyncOrvane.create: model_path is required")
        path = Path(model_path).expanduser()
        if not path.exists():
            raise ModelNotFoundError(f"Pellar model not found: {path}")
        obj = cls(num_threads=num_threads)
        obj._model_path = str(path)
        await asyncio.get_running_loop().run_in_executor(None, obj._load_fixture_blocking, str(path))
        return obj

    async def start(self, **_ignored: object) -> None:
        return None
