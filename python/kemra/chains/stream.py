# SPDX-License-Identifier: BSD-3-Clause
"""`kemra.Chain`: the streaming chain of `_kemra_stream`, checked like the command line checks one.

The native class builds and runs the chain; this subclass checks it first and adds words. A
spec the core cannot read raises ChainError naming the entry, and for a value of the wrong type
the effect and the key, instead of the binding library's cast error; so does a key that the
entry's type does not read (which the core would pass over), with the key probably meant.
Everything else
(processing, `out=`, `flush`, `reset`, `pending_frames`, `stop=`, the error of a chain in use)
is the native class's own, unchanged, so the output bits are too.
"""

from __future__ import annotations

import operator
from typing import Any, NoReturn, Protocol, SupportsIndex

import _kemra_stream

from .check import explain_refusal, refuse_problems
from .impulse import prepared
from .reference import WALK_LIMITS

__all__ = ["Chain"]


def _walk_value(name: str, value: SupportsIndex) -> int:
    """`value` as an int within WALK_LIMITS[name]. Out of range it is the TypeError that
    process_pipeline raises for it, but naming the key and the limit instead of listing the
    binding library's signatures."""
    number = operator.index(value)
    if not 0 <= number <= WALK_LIMITS[name]:
        raise TypeError(f"{name} must be a whole number from 0 to {WALK_LIMITS[name]}, not {number}")
    return number


class _StopEvent(Protocol):
    def is_set(self) -> bool: ...


class Chain(_kemra_stream.Chain):
    """A chain built once and fed audio in chunks of any length.

    `process(chunk, out=None)` returns the processed frames (a chain holding a "dynamic_eq"
    holds back up to `block_size` - 1 of them, and a chain with `latency` holds back that many,
    both counted in `pending_frames`), `flush()` the last ones and
    `reset()` starts a new stream; the concatenated outputs are bit-identical to one
    `process_pipeline` call over the whole signal. `stop`, an event (anything with `is_set()`),
    ends building and any call within about 20 ms, raising `_kemra_stream.Stopped`.
    """

    def __init__(self, specs: list[Any], sample_rate: SupportsIndex, channels: SupportsIndex, *,
                 block_size: SupportsIndex = 2048, workers: SupportsIndex = 1,
                 stop: _StopEvent | None = None) -> None:
        # An impulse response (a file, or an array at another rate) comes to the core at its
        # rate. The prepared specs are checked (the core reads them, building nothing) and then
        # built once; a refusal that reading cannot foresee (a response with too many channels,
        # say) keeps the core's own exception.
        block_size, workers = _walk_value("block_size", block_size), _walk_value("workers", workers)
        ready = prepared(specs, sample_rate) if isinstance(specs, list) else specs
        if isinstance(ready, list):
            refuse_problems(ready)
        try:
            super().__init__(ready, sample_rate, channels, block_size=block_size, workers=workers, stop=stop)
        except RuntimeError as exc:
            explained = explain_refusal(ready, exc)
            if explained is None:
                raise
            raise explained from None

    def __reduce__(self) -> NoReturn:
        # The native chain cannot be pickled; a subclass instance would otherwise pickle as an
        # empty, unusable object.
        raise TypeError(f"cannot pickle {type(self).__name__!r} object")

