"""Frame production of the asyncio streaming runtime (placeholder until the producer lands)."""


class _ProducerMixin:
    pass
