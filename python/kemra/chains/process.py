# SPDX-License-Identifier: BSD-3-Clause
"""`kemra.process`: a whole signal through a chain in one call, the chain checked first.

The call is the core's `process_pipeline`, so the output bits are its own; before it, the chain
is checked as the command line checks one (an entry the core would refuse raises ChainError
naming the entry and the key, a key the type does not read is reported with the key probably
meant), typed effects (`kemra.effects`) become their spec dicts, and an impulse response given
as a file or at another rate is read and converted to the chain's rate, as `kemra.Chain` does.
"""

from __future__ import annotations

# Imported where used: the core and NumPy load when a signal is processed, not when the face is named.

from collections.abc import Iterable, Mapping
from typing import TYPE_CHECKING, Any, SupportsIndex

from .check import check_chain
from .effects import Effect
from .impulse import prepared

if TYPE_CHECKING:  # numpy.typing costs milliseconds at start-up
    import numpy as np
    import numpy.typing as npt

__all__ = ["process", "plain_specs"]


def plain_specs(chain: Iterable[Effect | Mapping[str, Any]]) -> list[Any]:
    """The chain as a list of spec dicts: typed effects as their `to_dict()`, anything else as it is."""
    if isinstance(chain, (str, bytes, Mapping)):
        raise TypeError(f"a chain is a list of effects, not {type(chain).__name__}")
    return [spec.to_dict() if isinstance(spec, Effect) else spec for spec in chain]


def process(audio: npt.ArrayLike, sample_rate: SupportsIndex, chain: Iterable[Effect | Mapping[str, Any]], *,
            block_size: SupportsIndex = 2048, workers: SupportsIndex = 1) -> npt.NDArray[np.float32]:
    """`audio` (float32, (frames, channels)) through `chain` at `sample_rate`; a new array.

    `chain` is a list of effects: typed ones (`kemra.effects.Reverb(decay_s=2.0)`) or spec dicts
    (`{"type": "reverb", "decay_s": 2.0}`), alike. It is checked first: an entry the core would
    refuse raises ChainError naming the entry and the key ("specs[1]: gain: 'db' must be a
    number, got 'x'"), and so does a key an entry's type does not read, with the key probably
    meant. An impulse response given as a file name, or as an array at another rate, is read and
    converted to `sample_rate`. `block_size` and `workers` are the core's: the output is bit for
    bit `_kemra_core.process_pipeline(audio, sample_rate, specs, block_size, workers)`, the same
    for every `workers`, and for every `block_size` except with a "dynamic_eq" (which decides
    once per block).
    """
    import _kemra_core

    specs = plain_specs(chain)
    check_chain(specs)
    return _kemra_core.process_pipeline(audio, sample_rate, prepared(specs, sample_rate), block_size, workers)
