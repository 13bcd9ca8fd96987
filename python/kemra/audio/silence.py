# SPDX-License-Identifier: BSD-3-Clause
"""Trimming the silence at the ends of a stream and shortening the pauses inside it, in chunks.

The decision is a pure function of the samples, so it is the same for any chunking:

- a frame's level is the largest absolute sample over its channels; the frame is loud when its
  level is at least float32(10^(DB/20)) (DB the threshold in dBFS), else quiet;
- a run of quiet frames shorter than MIN frames between two loud frames does not break the sound
  (a tone's zero crossings are no pauses); then a run of loud frames shorter than MIN frames counts
  as silence (a click is no sound). What remains is sound and silence;
- trimming keeps the audio from MARGIN frames before the first sound (or the start) to MARGIN
  frames after the last sound (or the end); a stream with no sound at all becomes empty;
- a pause (a run of silence with sound on both sides) longer than MAX frames is cut to exactly
  MAX frames: its first MAX // 2 and its last MAX - MAX // 2, joined without a crossfade (both
  sides of the joint are below the threshold). The silence at the ends is left to the trimming.

Memory stays bounded: a run of silence is held until the sound after it (or the end) says what
to keep of it, and a run longer than SPOOL_FRAMES frames goes to an unnamed temporary file (the
silence before the first sound only as far as the margin needs).
"""

from __future__ import annotations

import io
import tempfile
from collections.abc import Iterator

import numpy as np

from .io import CHUNK_FRAMES

__all__ = ["SPOOL_FRAMES", "silence_edited"]

SPOOL_FRAMES = 1 << 18  # frames of silence held in memory before the rest goes to a temporary file

_Piece = tuple[bool, np.ndarray]  # (loud, frames)


def _runs(loud: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The bounds (n + 1 of them) and the loudness (n) of the runs of `loud`."""
    edges = np.flatnonzero(loud[1:] != loud[:-1]) + 1
    bounds = np.concatenate([[0], edges, [len(loud)]])
    return bounds, loud[bounds[:-1]]


def _levels(chunks: Iterator[np.ndarray], threshold: np.float32, least: int) -> Iterator[_Piece]:
    """Each chunk cut into its runs of loud and of quiet frames. What _bridged and _debounced would
    decide from this chunk alone is decided here at once (a noise floor near the threshold makes
    a run every few frames): a quiet run shorter than `least` with loud frames on both sides in the
    chunk is loud, and then a loud run shorter than `least` between two such pauses is quiet. Runs
    at the chunk's edges are left to those stages, which see across chunks."""
    for chunk in chunks:
        n = len(chunk)
        if not n:
            continue
        loud = np.max(np.abs(chunk), axis=1) >= threshold
        bounds, kinds = _runs(loud)
        inner = np.zeros(len(kinds), dtype=bool)
        inner[1:-1] = True
        short = np.diff(bounds) < least
        if (flip := inner & ~kinds & short).any():
            loud = np.repeat(kinds | flip, np.diff(bounds))
            bounds, kinds = _runs(loud)
            short = np.diff(bounds) < least
        inner = np.zeros(len(kinds), dtype=bool)
        inner[2:-2] = True  # both pauses around it lie inside the chunk
        if (flip := inner & kinds & short).any():
            loud = np.repeat(kinds & ~flip, np.diff(bounds))
            bounds, kinds = _runs(loud)
        cuts = bounds.tolist()
        for index, (low, high) in enumerate(zip(cuts[:-1], cuts[1:])):
            yield bool(kinds[index]), chunk[low:high]


def _bridged(pieces: Iterator[_Piece], least: int) -> Iterator[_Piece]:
    """Quiet runs shorter than `least` frames between loud frames made loud (held at most `least`)."""
    held: list[np.ndarray] = []
    count = 0
    after_loud = False
    for loud, frames in pieces:
        if loud:
            if held:  # a short gap inside the sound
                for part in held:
                    yield True, part
                held, count = [], 0
            after_loud = True
            yield True, frames
        elif not after_loud:
            yield False, frames
        else:
            held.append(frames)
            count += len(frames)
            if count >= least:  # long enough to be a pause: no longer held
                for part in held:
                    yield False, part
                held, count = [], 0
                after_loud = False
    for part in held:
        yield False, part


def _debounced(pieces: Iterator[_Piece], least: int) -> Iterator[_Piece]:
    """Loud runs shorter than `least` frames made quiet (held at most `least`)."""
    held: list[np.ndarray] = []
    count = 0
    sounding = False
    for loud, frames in pieces:
        if not loud:
            for part in held:  # a burst too short to be sound
                yield False, part
            held, count = [], 0
            sounding = False
            yield False, frames
        elif sounding:
            yield True, frames
        else:
            held.append(frames)
            count += len(frames)
            if count >= least:
                for part in held:
                    yield True, part
                held, count = [], 0
                sounding = True
    for part in held:
        yield False, part


class _Spool:
    """A run of frames held until it is known what to keep of it: in memory up to SPOOL_FRAMES,
    then in an unnamed temporary file."""

    def __init__(self, channels: int) -> None:
        self.channels = channels
        self.frames = 0
        self._pieces: list[np.ndarray] = []
        self._file: io.BufferedRandom | None = None

    def add(self, frames: np.ndarray) -> None:
        if self._file is None and self.frames + len(frames) > SPOOL_FRAMES:
            self._file = tempfile.TemporaryFile(prefix=".kemra-", suffix=".f32")
            for piece in self._pieces:
                self._write(piece)
            self._pieces = []
        if self._file is not None:
            self._write(frames)
        else:
            self._pieces.append(frames)
        self.frames += len(frames)

    def keep_last(self, count: int) -> None:
        """Forgets held pieces (while in memory) that lie wholly before the last `count` frames."""
        while self._file is None and self._pieces and self.frames - len(self._pieces[0]) >= count:
            self.frames -= len(self._pieces.pop(0))

    def _write(self, frames: np.ndarray) -> None:
        assert self._file is not None
        self._file.write(memoryview(np.ascontiguousarray(frames, dtype=np.float32)).cast("B"))

    def span(self, start: int, stop: int) -> Iterator[np.ndarray]:
        """Frames [start, stop) of the run, in pieces of at most CHUNK_FRAMES from the file."""
        if self._file is None:
            position = 0
            for piece in self._pieces:
                low, high = max(start, position), min(stop, position + len(piece))
                if high > low:
                    yield piece[low - position:high - position]
                position += len(piece)
            return
        frame_bytes = 4 * self.channels
        while start < stop:
            count = min(CHUNK_FRAMES, stop - start)
            block = np.empty((count, self.channels), dtype=np.float32)
            self._file.seek(start * frame_bytes)
            got = self._file.readinto(memoryview(block).cast("B"))
            if got != block.nbytes:
                raise OSError(f"the silence spool came back short ({got} of {block.nbytes} bytes)")
            yield block
            start += count

    def clear(self) -> None:
        if self._file is not None:
            self._file.close()
        self._file = None
        self._pieces = []
        self.frames = 0


def silence_edited(chunks: Iterator[np.ndarray], channels: int, *, threshold_db: float, least: int,
                   margin: int | None, longest_pause: int | None) -> Iterator[np.ndarray]:
    """`chunks` with the silence at their ends trimmed to `margin` frames (None: not trimmed) and
    each pause longer than `longest_pause` frames cut to that length (None: not cut)."""
    threshold = np.float32(10.0 ** (threshold_db / 20.0))
    pieces = _debounced(_bridged(_levels(chunks, threshold, least), least), least)
    held = _Spool(channels)
    heard = False
    try:
        for loud, frames in pieces:
            if not loud:
                if heard:
                    held.add(frames)
                elif margin is not None:  # only its last `margin` frames can be kept
                    held.add(frames)
                    held.keep_last(margin)
                else:
                    yield frames  # the silence before the first sound, kept whole
                continue
            if held.frames:
                n = held.frames
                if not heard:  # the silence before the first sound: its last `margin` frames
                    yield from held.span(max(0, n - (margin or 0)), n)
                elif longest_pause is not None and n > longest_pause:
                    head = longest_pause // 2
                    yield from held.span(0, head)
                    yield from held.span(n - (longest_pause - head), n)
                else:
                    yield from held.span(0, n)
                held.clear()
            heard = True
            yield frames
        if held.frames and heard:  # the silence after the last sound
            yield from held.span(0, held.frames if margin is None else min(margin, held.frames))
    finally:
        held.clear()
