"""Rendering guard of session avatars.

A session may hold a guard (its `borrow` attribute) whose `check()` runs before
every frame is handed out; the guard raises `BorrowUnavailable` when rendering
may not go on. `Session(...)` raises the same error when the avatar cannot be
set up on this machine: `kind` "install" means the machine lacks what the
avatar needs, any other kind that the avatar itself is unusable.
"""


class BorrowUnavailable(Exception):
    """Message first; `detail` for the log; `kind` only when the cause is known."""

    def __init__(self, message, detail=None, kind=None):
        super().__init__(message)
        self.detail = detail
        if kind is not None:
            self.kind = kind


class FrameBudget:
    """A guard that lets `frames` frames through per session, then refuses.

    The budget is for the session's lifetime, not per render: it models a lease
    that runs out while the avatar is in use.
    """

    def __init__(self, frames, message="the avatar's lease ran out", detail=None, kind=None):
        self.left = int(frames)
        self.message = message
        self.detail = detail
        self.kind = kind

    def check(self):
        if self.left <= 0:
            raise BorrowUnavailable(self.message, self.detail, self.kind)
        self.left -= 1
