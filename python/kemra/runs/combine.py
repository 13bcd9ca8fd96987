# SPDX-License-Identifier: BSD-3-Clause
"""Several files into one: joined end to end (`join_files`, optionally crossfaded) or mixed
(`mix_files`, each with its gain), streamed in the package's fixed chunks and written through the
output planner's check and an AudioWriter like every other output.

The inputs must share a sample rate and a channel count, or are converted to `rate` and
`channels` (kemra.audio.rates, kemra.audio.channels) first; without them, the first input's
rate and channel count are the output's and an input that differs is refused in one line.

- join: a crossfade of T frames overlaps the last T frames of each input with the first T of
  the next: out = a * g(float32(j / T)) + b * g(float32(i / T)) in float32, with i counting the
  overlap's frames from its start and j = T - 1 - i, g the fade curve (kemra.audio.edits; the
  equal-power sine by default), so the output is T frames shorter per seam.
- mix: out = x1 * k1 + x2 * k2 + ... in float32, in the order given, with kN =
  float32(10^(dB/20)); a shorter input goes on as silence up to the longest.
"""

from __future__ import annotations

import math
import threading
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from ..audio.channels import remixed
from ..audio.decoded import open_reader
from ..audio.edits import CURVES, fade_gains
from ..audio.encodings import Encoding
from ..audio.io import CHUNK_FRAMES, AudioError, AudioWriter, IntegerScratch, output_format, output_subtype, pcm_writing
from ..audio.rates import resampled
from .files import Interrupted, _Stats, check_not_input, skip_existing
from .folders import FolderPlan, check_plan

__all__ = ["CombineResult", "join_files", "mix_files", "parse_gain"]


@dataclass
class CombineResult:
    target: Path
    sample_rate: int = 0
    channels: int = 0
    frames: int = 0
    subtype: str = ""
    clipped: int = 0
    skipped: str | None = None
    notes: list[str] = field(default_factory=list)


def parse_gain(text: str) -> tuple[str, float | None]:
    """`"b.wav@-6"` -> ("b.wav", -6.0); a name without a gain (or whose `@` ends in no number) -> (name, None)."""
    name, at, gain = text.rpartition("@")
    if at:
        try:
            value = float(gain)
        except ValueError:
            return text, None
        if math.isfinite(value):
            return name, value
    return text, None


def _open_all(sources: Sequence[Path], encoding: Encoding, codec: str | None) -> list[Any]:
    readers: list[Any] = []
    try:
        for source in sources:
            reader = remixed(open_reader(source), encoding.channels, str(source), encoding.remix)
            reader, _ = resampled(reader, encoding.rate, encoding.rate_quality, codec, str(source))
            readers.append(reader)
        first = readers[0]
        for source, reader in zip(sources, readers):
            if reader.sample_rate != first.sample_rate:
                raise AudioError(f"{source}: {reader.sample_rate} Hz, but {sources[0]} is {first.sample_rate} Hz; "
                                 "give --rate HZ to convert them all")
            if reader.channels != first.channels:
                raise AudioError(f"{source}: {reader.channels} channels, but {sources[0]} has {first.channels}; "
                                 "give --channels N to convert them all")
    except BaseException:
        for reader in readers:
            reader.close()
        raise
    return readers


def _write(sources: Sequence[Path], target: Path, frames_of: Any, *, subtype: str | None, no_clobber: bool,
           encoding: Encoding | None, stop: threading.Event | None) -> CombineResult:
    """Plans and writes `target` from the readers of `sources`, whose combined frames
    `frames_of(readers)` yields."""
    sources = [Path(s) for s in sources]
    target = Path(target)
    if not sources:
        raise AudioError("give at least one input")
    for source in sources:
        if not source.exists():
            raise AudioError(f"{source}: no such file")
    encoding = encoding if encoding is not None else Encoding()
    out = output_format(target)
    if subtype is not None:
        output_subtype(out, subtype, None, str(target))
    if encoding and (problem := encoding.problem(out)) is not None:
        raise AudioError(f"{target}: {problem}")
    if no_clobber and target.exists():
        skipped = skip_existing(sources[0], target)
        return CombineResult(target, skipped=skipped.skipped)
    for source in sources:
        check_not_input(source, target)
    # The one planner's check: the output must not land on an input, nor lead out of its folder.
    # Every input was checked above; the planner's check adds that the output leads nowhere else.
    check_plan(FolderPlan([(sources[0], target)]), target.parent)
    readers = _open_all(sources, encoding, out.codec)
    writer: AudioWriter | None = None
    try:
        first = readers[0]
        result = CombineResult(target, first.sample_rate, first.channels)
        result.subtype = output_subtype(out, subtype, first.subtype, str(target))
        # Integer formats are converted here in one pass with the clipping count, as kemra process does.
        stats = _Stats(result.subtype, pcm_writing(out, result.subtype))
        written = IntegerScratch()
        try:
            settings = encoding.settings(out, first.sample_rate, first.channels)
        except ValueError as exc:
            raise AudioError(f"{target}: {exc}") from None
        writer = AudioWriter(target, first.sample_rate, first.channels, out, result.subtype, {}, encoder=settings)
        for chunk in frames_of(readers):
            if stop is not None and stop.is_set():
                raise Interrupted(sources[0], result.frames, 0, first.sample_rate)
            writer.write(stats.prepare_output(chunk, written))
            result.frames += len(chunk)
        writer.commit()
        writer = None
        result.clipped = stats.clipped
        return result
    finally:
        if writer is not None:
            writer.abort()
        for reader in readers:
            reader.close()


def _chunks(reader: Any) -> Iterator[np.ndarray]:
    """The reader's chunks in the fixed schedule, each read into the same buffer: a chunk is valid
    until the next is asked for (writable, so that writing may convert it in place)."""
    buffer = np.empty((CHUNK_FRAMES, reader.channels), dtype=np.float32)
    scratch = IntegerScratch()
    while True:
        chunk = reader.read(CHUNK_FRAMES, out=buffer, scratch=scratch)
        if not len(chunk):
            return
        yield chunk


def join_files(sources: Sequence[str | Path], target: str | Path, *, crossfade: float | str | None = None,
               curve: str = "sine", subtype: str | None = None, no_clobber: bool = False,
               encoding: Encoding | None = None, stop: threading.Event | None = None) -> CombineResult:
    """`sources` end to end into `target`, with a crossfade of `crossfade` (seconds, or `"480f"`
    frames) at each seam. Raises AudioError (one line) or Interrupted; the target is left as it
    was unless the whole output was written."""
    from ..audio.edits import parse_span  # the same parser as the edits' times

    if curve not in CURVES:
        raise AudioError(f"unknown crossfade curve {curve!r} (use one of: {', '.join(CURVES)})")
    try:
        span = parse_span(crossfade) if crossfade is not None else None
    except ValueError as exc:
        raise AudioError(f"--crossfade: {exc}") from None
    names = [Path(s) for s in sources]

    def frames_of(readers: list[Any]) -> Iterator[np.ndarray]:
        rate, channels = readers[0].sample_rate, readers[0].channels
        overlap = span.at(rate) if span is not None else 0
        held = np.empty((0, channels), dtype=np.float32)  # the last `overlap` frames of the input before
        for index, reader in enumerate(readers):
            last = index == len(readers) - 1
            head = np.empty((0, channels), dtype=np.float32)
            chunks = _chunks(reader)
            if index and overlap:
                # The first `overlap` frames of this input, faded in over the held ones faded out.
                pieces, count = [], 0
                for chunk in chunks:
                    pieces.append(chunk.copy())  # the next read reuses the chunk's buffer
                    count += len(chunk)
                    if count >= overlap:
                        break
                start = np.concatenate(pieces) if pieces else head
                if len(start) < overlap:
                    raise AudioError(f"{names[index]}: shorter ({len(start)} frames) than the crossfade ({overlap} "
                                     "frames)")
                i = np.arange(overlap)
                seam = held * fade_gains(overlap - 1 - i, overlap, curve)[:, np.newaxis] \
                    + start[:overlap] * fade_gains(i, overlap, curve)[:, np.newaxis]
                head = np.concatenate([seam, start[overlap:]])
            held = head
            keep = overlap if overlap and not last else 0  # frames held back for the next seam
            for chunk in chunks:
                if not keep and not len(held):
                    yield chunk  # no seam to hold frames back for: the chunk as it was read
                    continue
                held = np.concatenate([held, chunk])
                if len(held) > keep:
                    yield held[:len(held) - keep]
                    held = held[len(held) - keep:]
            if len(held) > keep:
                yield held[:len(held) - keep]
                held = held[len(held) - keep:]
            if len(held) < keep:
                raise AudioError(f"{names[index]}: shorter ({len(held)} frames) than the crossfade ({overlap} "
                                 "frames)")

    return _write(names, Path(target), frames_of, subtype=subtype, no_clobber=no_clobber, encoding=encoding,
                  stop=stop)


def mix_files(sources: Sequence[str | Path], target: str | Path, *, gains_db: Sequence[float | None] | None = None,
              subtype: str | None = None, no_clobber: bool = False, encoding: Encoding | None = None,
              stop: threading.Event | None = None) -> CombineResult:
    """`sources` summed into `target`, each times its gain (dB; None or missing: 0 dB), the
    shorter ones going on as silence. Raises AudioError (one line) or Interrupted."""
    names = [Path(s) for s in sources]
    gains = list(gains_db or [])
    if len(gains) > len(names):
        raise AudioError(f"{len(gains)} gains for {len(names)} inputs")
    gains += [None] * (len(names) - len(gains))
    for gain in gains:
        if gain is not None and not math.isfinite(gain):
            raise AudioError(f"gain {gain!r} dB is not a finite number")
    factors = [np.float32(10.0 ** ((g or 0.0) / 20.0)) for g in gains]

    def frames_of(readers: list[Any]) -> Iterator[np.ndarray]:
        channels = readers[0].channels
        live = [True] * len(readers)
        buffers = [np.empty((CHUNK_FRAMES, channels), dtype=np.float32) for _ in readers]
        scratch = IntegerScratch()
        total = np.empty((CHUNK_FRAMES, channels), dtype=np.float32)
        while any(live):
            pieces = []
            for index, reader in enumerate(readers):
                chunk = reader.read(CHUNK_FRAMES, out=buffers[index], scratch=scratch) if live[index] \
                    else buffers[index][:0]
                if not len(chunk):
                    live[index] = False
                pieces.append(chunk)
            frames = max(len(p) for p in pieces)
            if not frames:
                return
            out = total[:frames]
            out[:] = 0.0
            for piece, factor in zip(pieces, factors):
                if factor != 1.0:
                    piece *= factor  # in its own buffer, read again before the next use
                out[:len(piece)] += piece
            yield out

    return _write(names, Path(target), frames_of, subtype=subtype, no_clobber=no_clobber, encoding=encoding,
                  stop=stop)
