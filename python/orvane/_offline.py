"""Unpacking of avatar files (IMX containers) into a directory.

``unfold_imx(file, directory)`` writes every member of the container below
``directory`` at its own relative path and puts the avatar's ``manifest.json``
at the top, last of all. Member names come from the file, so each one is
checked before anything is written: a name that is absolute, holds "." or
".." parts or empty parts, or would pass through a link, is refused. File
system failures are raised as OSError; a file that is not a usable container
raises ValueError (or the decoding error of its table).
"""

import os

__all__ = ["unfold_imx"]

_MANIFEST = "manifest.json"
_BLOCK = 1 << 20


def _read_toc(path):
    """The container's table as (name, offset, size) triples, or None when
    the file is not an IMX container."""
    from orvane._ondrel2._model_host import _imx_toc

    return _imx_toc(path)


def _parts(name):
    """The path parts of a member name, refusing any that could land outside
    the target directory."""
    if not name or "\x00" in name:
        raise ValueError(f"container member with an unusable name: {name!r}")
    if name.startswith("/"):
        raise ValueError(f"container member with an absolute name: {name!r}")
    parts = name.split("/")
    if any(p in ("", ".", "..") for p in parts):
        raise ValueError(f"container member name leaves its directory: {name!r}")
    return parts


def _open_dir(parent_fd, part, create):
    if create:
        try:
            os.mkdir(part, 0o777, dir_fd=parent_fd)
        except FileExistsError:
            pass
    # O_NOFOLLOW: a link in place of a directory is refused, never entered.
    return os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=parent_fd)


def _write_member(root_fd, parts, src, offset, size):
    fds = []
    try:
        fd = root_fd
        for part in parts[:-1]:
            fd = _open_dir(fd, part, True)
            fds.append(fd)
        out = os.open(parts[-1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o666, dir_fd=fd)
        with os.fdopen(out, "wb") as dst:
            src.seek(offset)
            left = size
            while left > 0:
                block = src.read(min(left, _BLOCK))
                if not block:
                    raise ValueError(f"container member {'/'.join(parts)!r} runs past the end of the file")
                dst.write(block)
                left -= len(block)
    finally:
        for fd in reversed(fds):
            os.close(fd)


def unfold_imx(file, directory):
    """Unpack the IMX container ``file`` into the empty directory ``directory``."""
    toc = _read_toc(file)
    if toc is None:
        raise ValueError(f"not an IMX container: {os.fspath(file)!r}")
    members = {}
    for name, offset, size in toc:
        members[tuple(_parts(name))] = (offset, size)  # a later entry replaces an earlier one
    dirs = {m[:i] for m in members for i in range(1, len(m))}
    clash = dirs.intersection(members)
    if clash:
        raise ValueError(f"container member is both a file and a directory: {'/'.join(min(clash))!r}")
    manifest = (_MANIFEST,) if (_MANIFEST,) in members else None
    if manifest is None:
        for name, _, _ in toc:
            if name.rsplit("/", 1)[-1] == _MANIFEST:
                manifest = tuple(name.split("/"))  # the last by table order, as readers find it
    if manifest is None:
        raise ValueError("container holds no manifest.json")

    root_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    try:
        if os.listdir(root_fd):
            raise FileExistsError(17, "directory is not empty", os.fspath(directory))
        with open(file, "rb") as src:
            for parts, (offset, size) in members.items():
                if parts != (_MANIFEST,):
                    _write_member(root_fd, parts, src, offset, size)
            # The marker goes last: a directory holding it is complete.
            offset, size = members[manifest]
            _write_member(root_fd, (_MANIFEST,), src, offset, size)
    finally:
        os.close(root_fd)
