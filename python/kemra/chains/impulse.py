# SPDX-License-Identifier: BSD-3-Clause
"""Sample values of effect specs (the convolution's impulse response) made ready for the core.

The core takes such a value as a float32 array of shape (frames,) or (frames, channels), with
its rate under the key's name followed by "_rate", and refuses a rate other than the chain's.
Everything above the core hands it on through `prepared`: a file name (from a chain file or the
command line) is read with soundfile, and an array or a file at another rate is converted to the
chain's rate with `kemra.Resampler`, so the core always gets the chain's rate.

Relative file names: `load_chain_file` makes a name in a chain file relative to the chain
file's folder; a name given on the command line (`--effect`) or in a spec built in Python is
relative to the working directory.
"""

from __future__ import annotations

# Imported where used: an impulse response file is read (libsndfile, libsoxr) only when a chain
# names one.

import operator
import os
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any, SupportsIndex

from .reference import EFFECTS

__all__ = ["ImpulseResponseError", "sample_keys", "is_file_name", "prepared", "at_own_rate", "read_response"]

# Files read recently, by (path, size, modification time, rate), the rate None for the file's own:
# a run checks its chain, then builds it for each pass (and a folder run for every file).
_CACHE: dict[tuple[str, int, int, int | None], Any] = {}
_CACHE_ENTRIES = 8


class ImpulseResponseError(ValueError):
    """A sample value that cannot be made into samples (a file that cannot be read)."""


def sample_keys(kind: object) -> tuple[str, ...]:
    """The keys of a type that take samples (empty for a type without any, or an unknown one)."""
    info = EFFECTS.get(kind) if isinstance(kind, str) else None
    return () if info is None else tuple(p.key for p in info.params if p.samples)


def is_file_name(value: object) -> bool:
    return isinstance(value, (str, os.PathLike))


def _resample(samples: Any, from_rate: int, to_rate: int) -> Any:
    import numpy as np

    from ..audio.rates import resample_whole

    data = np.asarray(samples, dtype=np.float32)
    shaped = data.reshape(len(data), 1) if data.ndim == 1 else data
    if shaped.ndim != 2:
        raise ImpulseResponseError(f"an impulse response is an array of shape (frames,) or (frames, channels), "
                                   f"not {data.shape}")
    out = resample_whole(np.ascontiguousarray(shaped), from_rate, to_rate)
    return out[:, 0].copy() if data.ndim == 1 else out


def read_response(name: str | os.PathLike[str], rate: int | None) -> tuple[Any, int]:
    """The samples of a sound file as float32 (frames, channels), converted to `rate` (None: its
    own), and the rate they are at. Raises ImpulseResponseError naming the file.

    The file is read once while it stays the same (path, size, modification time): a check at
    its own rate and every pass of a run at the chain's rate take the samples read first, and a
    conversion to a rate is made once too, so every chain built from them gets the very same
    array (which the core's cache of transforms recognises)."""
    from ..audio.io import check_regular
    from ..errors import AudioError

    path = Path(name)
    try:
        status = check_regular(path, f"impulse response {str(path)!r}")  # a FIFO would block the read
    except AudioError as exc:
        raise ImpulseResponseError(str(exc)) from None
    file = (str(path.resolve()), status.st_size, status.st_mtime_ns)
    own: tuple[Any, int] | None = _CACHE.get((*file, None))
    if own is None:
        own = _read(path)
        _keep((*file, None), own)
    data, own_rate = own
    if rate is None or rate == own_rate:
        return own
    converted: tuple[Any, int] | None = _CACHE.get((*file, rate))
    if converted is None:
        samples = _resample(data, own_rate, rate)
        samples.setflags(write=False)
        converted = (samples, rate)
        _keep((*file, rate), converted)
    return converted


def _read(path: Path) -> tuple[Any, int]:
    import soundfile  # type: ignore[import-untyped, unused-ignore]

    try:
        data, own_rate = soundfile.read(str(path), dtype="float32", always_2d=True)
    except Exception as exc:  # libsndfile's reasons come as several exception types
        raise ImpulseResponseError(f"impulse response {str(path)!r} cannot be read as audio: {exc}") from None
    data.setflags(write=False)  # shared by every chain built from this file
    return data, int(own_rate)


def _keep(key: tuple[str, int, int, int | None], value: tuple[Any, int]) -> None:
    if len(_CACHE) >= _CACHE_ENTRIES:
        del _CACHE[next(iter(_CACHE))]
    _CACHE[key] = value


def _whole(value: object) -> int | None:
    """An integer rate as given (a Python or NumPy integer), else None."""
    if isinstance(value, bool) or not hasattr(type(value), "__index__"):
        return None
    return int(value.__index__())  # type: ignore[attr-defined]


def _spec_at(spec: Mapping[str, Any], rate: int | None) -> tuple[dict[str, Any] | None, int | None, int | None]:
    """`spec` with its sample values at `rate` (None: as they are), or None when nothing changes;
    and the rate and channel count of the last sample value."""
    import numpy as np

    changed: dict[str, Any] | None = None
    value_rate = channels = None
    for key in sample_keys(spec.get("type")):
        if key not in spec:
            continue
        value, rate_key = spec[key], f"{key}_rate"
        if is_file_name(value):
            samples, value_rate = read_response(value, rate)
        else:
            given = _whole(spec.get(rate_key))
            if rate is None or given is None or given <= 0 or given == rate:
                # As it is: the core reads the value and its rate itself (and refuses what it must).
                value_rate = given if given is not None and given > 0 else None
                if isinstance(value, np.ndarray) and value.ndim == 2:
                    channels = value.shape[1]
                continue
            samples, value_rate = _resample(value, given, rate), rate
        changed = dict(spec) if changed is None else changed
        changed[key], changed[rate_key] = samples, value_rate
        channels = samples.shape[1] if samples.ndim == 2 else 1
    return changed, value_rate, channels


def prepared(specs: Sequence[Any], sample_rate: SupportsIndex) -> list[Any]:
    """`specs` with every sample value read (file names) and converted to `sample_rate`; the
    specs without one are passed as they are (the same objects)."""
    out = list(specs)
    try:
        rate = operator.index(sample_rate)
    except TypeError:
        return out  # the core refuses the rate itself, with its own error
    for index, spec in enumerate(out):
        if rate > 0 and isinstance(spec, Mapping) and sample_keys(spec.get("type")):
            changed, _, _ = _spec_at(spec, rate)
            if changed is not None:
                out[index] = changed
    return out


def at_own_rate(spec: Mapping[str, Any]) -> Mapping[str, Any]:
    """`spec` with each sound file it names read, at the file's own rate (what a check reads:
    the rate of the audio is not known yet); arrays stay as they are."""
    changed, _, _ = _spec_at(spec, None)
    return spec if changed is None else changed
