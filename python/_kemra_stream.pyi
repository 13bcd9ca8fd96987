# SPDX-License-Identifier: BSD-3-Clause
"""Streaming effect chains for Kemra: a chain built once and fed audio in chunks; the
per-sample work of the level meter in `kemra.levels`; and the file layer's conversions between
float32 and integer samples."""

from collections.abc import Sequence
from typing import Any, Protocol, SupportsIndex

import numpy as np
import numpy.typing as npt

class _StopEvent(Protocol):
    def is_set(self) -> bool: ...

class Stopped(Exception):
    """A Chain call (or its construction) ended early because its stop event was set."""

class Chain:
    def __init__(
        self,
        specs: list[Any],
        sample_rate: SupportsIndex,
        channels: SupportsIndex,
        *,
        block_size: SupportsIndex = 2048,
        workers: SupportsIndex = 1,
        stop: _StopEvent | None = None,
    ) -> None: ...
    def process(
        self, chunk: npt.ArrayLike, *, out: npt.NDArray[np.float32] | None = None
    ) -> npt.NDArray[np.float32]: ...
    def flush(self) -> npt.NDArray[np.float32]: ...
    def reset(self) -> None: ...
    @property
    def sample_rate(self) -> int: ...
    @property
    def channels(self) -> int: ...
    @property
    def block_size(self) -> int: ...
    @property
    def workers(self) -> int: ...
    @property
    def pending_frames(self) -> int: ...
    @property
    def latency(self) -> int: ...

class MeterFilter:
    def __init__(self, sos: Sequence[Sequence[float]], channel_weights: Sequence[float]) -> None: ...
    def process(self, chunk: npt.ArrayLike) -> tuple[npt.NDArray[np.float64], int]: ...
    def tail_true_peak(self) -> float: ...
    @property
    def channels(self) -> int: ...

def pcm_to_float(samples: npt.NDArray[np.int16] | npt.NDArray[np.int32], out: npt.NDArray[np.float32]) -> None:
    """Integer samples (int16, or int32 for anything wider than 16 bits) into `out` (float32, the
    same shape): value / 2^15 or / 2^31."""

def float_to_pcm(
    chunk: npt.NDArray[np.float32], out: npt.NDArray[np.int16] | npt.NDArray[np.int32], bits: int
) -> tuple[int, int]:
    """float32 samples into `out` (int16 or int32, the same shape). NaN becomes 0, infinities and
    samples beyond full scale -1 or +1, also in `chunk`; each is then rounded at `bits` bits (full
    scale 2^(bits-1), ties to even, saturated) and moved into `out`'s width. Returns the counts of
    non-finite samples and of finite samples clipped."""

def check_specs(specs: Sequence[Any]) -> list[dict[str, Any]]:
    """What is wrong with each spec of a chain, read as the core reads it but built not at all:
    one dict per problem (index, type, key, reason, value_type), in reading order; empty when
    every spec reads. The list and every spec are copied first."""
def add_at_snr(audio: npt.NDArray[np.float32], noise: npt.NDArray[np.float32],
               snr_db: float) -> npt.NDArray[np.float32] | None:
    """A new array: audio + noise x gain (float32 (frames, channels) arrays of one shape), the gain
    (float32) setting the noise's RMS level `snr_db` below the audio's, both mean squares summed in
    double. None when either is silent or holds a non-finite sample."""
def pcg64_seeded(a: int, b: int) -> tuple[int, int, int, int]:
    """The state of `numpy.random.PCG64(numpy.random.SeedSequence([a, b]))` for whole numbers
    below 2**64, as the high and low 64 bits of its state, then of its increment."""
def run_plans(clips: list[tuple[npt.NDArray[np.float32], list[tuple[Any, ...]]]],
              sample_rate: int) -> list[npt.NDArray[np.float32]]:
    """New arrays: each (audio, steps) pair's audio ((frames, channels) float32) through its
    steps in order, all with the interpreter lock released once. A step is ("chain", specs), what
    `process_pipeline(audio, sample_rate, specs)` makes of it; ("mask", start, end, levels), frames
    [start, end) multiplied by a level that falls along `levels` (float32, at most half the mask),
    is 0, then rises along them reversed; or ("noise", noise, snr_db), what `add_at_snr` makes of
    it (the audio unchanged where that gives None)."""
class PlanPool:
    """Threads of the core that run batches of plans, as `run_plans` takes them, without ever
    taking the interpreter lock: `submit` reads and builds a batch and hands it in, `take` waits
    for its outputs (raising what stopped it; Ctrl-C on the main thread abandons every batch),
    `close` abandons what is left and ends the threads (a batch that never started then raises
    `RuntimeError` when taken; any thread may close, several at once). A pool whose threads
    cannot start raises `RuntimeError("thread constructor failed: ...")`. In a process forked
    from the one that made it, `submit` and `take` raise `RuntimeError`, and `close` and deletion
    return at once."""

    def __init__(self, threads: int) -> None: ...
    def submit(self, clips: list[tuple[npt.NDArray[np.float32], list[tuple[Any, ...]]]], sample_rate: int) -> int: ...
    def take(self, ticket: int) -> list[npt.NDArray[np.float32]]: ...
    def close(self) -> None: ...

def wav_bytes_to_float(data: npt.NDArray[np.uint8], out: npt.NDArray[np.float32], sample_bytes: int) -> None:
    """Samples packed as a little-endian WAV, W64 or RF64 file holds them (`sample_bytes` bytes
    each, 8-bit ones unsigned) into `out`: the floats `pcm_to_float` gives for the same samples."""

def float_to_wav_bytes(chunk: npt.NDArray[np.float32], out: npt.NDArray[np.uint8], sample_bytes: int) -> tuple[int, int]:
    """float32 samples packed into `out` as a little-endian WAV, W64 or RF64 file holds them:
    `float_to_pcm`'s samples at 8 * `sample_bytes` bits. Returns the counts
    of non-finite samples and of finite samples clipped."""

def dither_to_grid(
    chunk: npt.NDArray[np.float32], bits: int, kind: str, seed: int, first_frame: int, feedback: npt.NDArray[np.float32]
) -> tuple[int, int]:
    """Dithers float32 samples (frames, channels) in place onto the grid of a `bits`-bit file (8,
    16 or 24): cleaned as `float_to_pcm` cleans, `kind` noise ("none", "tpdf", "shaped") added,
    rounded to nearest (ties to even) and saturated, so that `float_to_pcm` and
    `float_to_wav_bytes` then write exactly those integers. The noise is a function of `seed`,
    `first_frame` plus the frame's row, and the channel only; `feedback` (one float32 a channel,
    zeros at the start of a file) carries the shaping filter from chunk to chunk. Returns the
    counts of non-finite samples and of finite samples clipped."""
