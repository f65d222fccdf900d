"""Bounded waits for the Python checks (the booted guest, the fleet): a
check that is not met in time fails with what it waited for, never hangs."""

import time


class Failed(Exception):
    pass


def wait_until(what, limit, probe, every=0.2):
    """Returns probe()'s first true value within limit seconds, looking
    every `every` seconds."""
    end = time.monotonic() + limit
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > end:
            raise Failed(f"{what}: not within {limit} s")
        time.sleep(every)
