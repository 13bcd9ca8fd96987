# SPDX-License-Identifier: BSD-3-Clause
"""`kemra.Chain`: the streaming chain of `_kemra_stream`, checked like the command line checks one.

The native class builds and runs the chain; this subclass checks it first and adds words. A
spec the core cannot read raises ChainError naming the entry, and for a value of the wrong type
the effect and the key, instead of the binding library's cast error; so does a key that the
entry's type does not read (which the core would pass over), with the key probably meant.
Everything else
(processing, `out=`, `flush`, `reset`, `pending_frames`, `stop=`, the error of a chain in use)
is the native class's own, unchanged, so the output bits are too.

Typed effects (`kemra.effects`) are taken as spec dicts are. Without a channel count, `Chain`
gives a `PendingChain`, which builds the chain when the first chunk shows the count.
"""

from __future__ import annotations

import operator
from typing import TYPE_CHECKING, Any, NoReturn, Protocol, SupportsIndex

import _kemra_stream

from .check import check_chain, explain_refusal, refuse_problems
from .effects import Effect
from .impulse import prepared
from .reference import WALK_LIMITS

if TYPE_CHECKING:  # numpy.typing costs milliseconds at start-up
    import numpy as np
    import numpy.typing as npt

__all__ = ["Chain", "PendingChain"]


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

    `specs` holds spec dicts or typed effects (`kemra.effects.Reverb(...)`) alike. Without
    `channels`, the chain is checked now and built when the first chunk shows its channel count:
    `Chain(specs, sample_rate)` gives a `PendingChain`, which has the same methods.
    """

    def __new__(cls, specs: list[Any], sample_rate: SupportsIndex, channels: SupportsIndex | None = None, *,
                block_size: SupportsIndex = 2048, workers: SupportsIndex = 1, stop: _StopEvent | None = None) -> Any:
        if channels is None:
            # Not an instance of this class, so __init__ is not called for it: the native chain
            # cannot be built before the count is known, nor left unbuilt by its __init__.
            return PendingChain(specs, sample_rate, block_size=block_size, workers=workers, stop=stop)
        return super().__new__(cls)

    def __init__(self, specs: list[Any], sample_rate: SupportsIndex, channels: SupportsIndex | None = None, *,
                 block_size: SupportsIndex = 2048, workers: SupportsIndex = 1,
                 stop: _StopEvent | None = None) -> None:
        assert channels is not None  # __new__ gave a PendingChain without it
        # An impulse response (a file, or an array at another rate) comes to the core at its
        # rate. The prepared specs are checked (the core reads them, building nothing) and then
        # built once; a refusal that reading cannot foresee (a response with too many channels,
        # say) keeps the core's own exception.
        block_size, workers = _walk_value("block_size", block_size), _walk_value("workers", workers)
        if isinstance(specs, list) and any(isinstance(spec, Effect) for spec in specs):
            specs = [spec.to_dict() if isinstance(spec, Effect) else spec for spec in specs]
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



class PendingChain:
    """A `Chain` waiting for its channel count: `Chain(specs, sample_rate)` without one.

    The chain is checked when this is made (ChainError as `Chain` gives it) and built at the
    first chunk, with that chunk's channel count; from then on every call is the built chain's
    (`chain`), so the output bits are those of `Chain(specs, sample_rate, channels)`. After `reset()` the next chunk may have another channel count: the chain is then
    built again for it. Before the first chunk, `channels` and `latency` are None and `flush()`
    gives an empty (0, 0) array.
    """

    def __init__(self, specs: list[Any], sample_rate: SupportsIndex, *, block_size: SupportsIndex = 2048,
                 workers: SupportsIndex = 1, stop: _StopEvent | None = None) -> None:
        if not isinstance(specs, list):
            raise TypeError(f"specs must be a list of effects, not {type(specs).__name__}")
        rate = operator.index(sample_rate)
        if rate <= 0:
            raise ValueError(f"sample_rate must be above 0, not {rate}")
        self._specs = [spec.to_dict() if isinstance(spec, Effect) else spec for spec in specs]
        check_chain(self._specs)
        self._rate = rate
        self._block_size, self._workers = _walk_value("block_size", block_size), _walk_value("workers", workers)
        self._stop = stop
        self._chain: Chain | None = None
        self._fresh = True  # no chunk since construction or reset: the next one sets the count

    def _built(self, chunk: Any) -> Chain:
        import numpy as np  # a chain is made without NumPy, as the face is named without it

        shape = np.shape(chunk)
        if len(shape) != 2:
            raise ValueError(f"a chunk is an array of shape (frames, channels), not {shape}")
        chain = self._chain
        if chain is None or (self._fresh and chain.channels != shape[1]):
            chain = Chain(self._specs, self._rate, shape[1], block_size=self._block_size,
                          workers=self._workers, stop=self._stop)
            self._chain = chain
        self._fresh = False
        return chain

    def process(self, chunk: npt.ArrayLike, *, out: npt.NDArray[np.float32] | None = None) -> npt.NDArray[np.float32]:
        """The processed frames of `chunk` (float32, (frames, channels)); see `Chain.process`."""
        return self._built(chunk).process(chunk, out=out)

    def flush(self) -> npt.NDArray[np.float32]:
        """The frames held back; see `Chain.flush`."""
        if self._chain is None:
            import numpy as np  # as in _built

            return np.zeros((0, 0), dtype=np.float32)
        return self._chain.flush()

    def reset(self) -> None:
        """Starts a new stream, which may have another channel count."""
        if self._chain is not None:
            self._chain.reset()
        self._fresh = True

    @property
    def chain(self) -> Chain | None:
        """The chain built at the first chunk; None before."""
        return self._chain

    @property
    def sample_rate(self) -> int:
        return self._rate

    @property
    def block_size(self) -> int:
        return self._block_size

    @property
    def workers(self) -> int:
        return self._workers

    @property
    def channels(self) -> int | None:
        return None if self._chain is None else self._chain.channels

    @property
    def pending_frames(self) -> int:
        return 0 if self._chain is None else self._chain.pending_frames

    @property
    def latency(self) -> int | None:
        return None if self._chain is None else self._chain.latency

    def __reduce__(self) -> NoReturn:
        raise TypeError(f"cannot pickle {type(self).__name__!r} object")
