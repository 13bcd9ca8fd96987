# SPDX-License-Identifier: BSD-3-Clause
"""Sample-rate conversion with libsoxr (the `soxr` package), streamed chunk by chunk.

`Resampler` feeds libsoxr fixed blocks of input frames (`BLOCK_FRAMES` unless told otherwise)
from a buffer of its own, so that what the library sees, and therefore every output sample, is
the same however the caller cuts the input into chunks. After `flush()` the output holds exactly
`output_frames(n)` = floor(n * to / from + 1/2) frames for n input frames (the library's own end
is trimmed or, by a frame or so, padded with silence to that count).

`kemra process --rate HZ` converts the input before the chain (`resampled`), so every effect runs
at the output's rate and the levels are measured on what is written. Opus has five rates; from
any other, the output is converted to 48 kHz with a note.
"""

from __future__ import annotations

import os
import queue
import threading
from collections import deque
from typing import TYPE_CHECKING, Any

import numpy as np
import soxr  # type: ignore[import-untyped, unused-ignore]

if TYPE_CHECKING:  # numpy.typing costs milliseconds at start-up
    import numpy.typing as npt

from ..errors import AudioError
from .io import CHUNK_FRAMES, ReaderView, checked_frames

__all__ = ["BLOCK_FRAMES", "OPUS_RATES", "QUALITIES", "Resampler", "output_frames", "resample_whole", "resampled"]

QUALITIES = ("QQ", "LQ", "MQ", "HQ", "VHQ")  # quick, low, medium, high, very high: soxr's own names
OPUS_RATES = (8000, 12000, 16000, 24000, 48000)
BLOCK_FRAMES = 8192


def output_frames(frames: int, from_rate: int, to_rate: int) -> int:
    """The length of `frames` input frames after conversion: n * to / from, rounded half up."""
    return (2 * frames * to_rate + from_rate) // (2 * from_rate)


# The largest rate a sound file can state. libsoxr takes any rate, but from one far above it
# (2^48 Hz, say) designing the filter runs for hours.
MAX_RATE = 2**31 - 1


def _rate(value: Any, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or not 0 < value <= MAX_RATE:
        raise ValueError(f"{name} must be a whole number of Hz above 0 and at most {MAX_RATE}, not {value!r}")
    return int(value)


class Resampler:
    """Streaming conversion of float32 (frames, channels) audio from `from_rate` to `to_rate`.

    `process(chunk)` returns what is ready (possibly nothing), `flush()` the rest; the output
    concatenated is identical for every way of cutting the input into chunks. `reset()` starts a
    new stream. `quality` is one of QUALITIES. `block_frames` is the block the library is fed
    (output comes in whole blocks; a longer one calls the library less often, a shorter one
    holds less back).
    """

    def __init__(self, from_rate: int, to_rate: int, channels: int, quality: str = "HQ", *,
                 block_frames: int = BLOCK_FRAMES) -> None:
        self.from_rate, self.to_rate = _rate(from_rate, "from_rate"), _rate(to_rate, "to_rate")
        if isinstance(channels, bool) or not isinstance(channels, (int, np.integer)) or channels < 1:
            raise ValueError(f"channels must be a whole number above 0, not {channels!r}")
        if not isinstance(quality, str) or quality.upper() not in QUALITIES:
            raise ValueError(f"quality must be one of {', '.join(QUALITIES)}, not {quality!r}")
        self.channels, self.quality = int(channels), quality.upper()
        if isinstance(block_frames, bool) or not isinstance(block_frames, (int, np.integer)) or block_frames < 1:
            raise ValueError(f"block_frames must be a whole number above 0, not {block_frames!r}")
        self._block = int(block_frames)
        self._stream: Any = None
        self.reset()

    def reset(self) -> None:
        """Forget everything fed so far."""
        if self.from_rate != self.to_rate:
            self._stream = soxr.ResampleStream(self.from_rate, self.to_rate, self.channels, dtype="float32",
                                               quality=self.quality)
        self._held = np.empty((self._block, self.channels), dtype=np.float32)
        self._count = 0  # frames in _held
        self.frames_in = 0
        self.frames_out = 0

    def process(self, chunk: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]:
        """The output that `chunk` completes, float32 (frames, channels)."""
        return self._joined(self.pieces(chunk))

    def flush(self) -> npt.NDArray[np.float32]:
        """The rest of the output; afterwards the total is output_frames(frames fed)."""
        return self._joined(self.flush_pieces())

    def pieces(self, chunk: npt.NDArray[np.float32]) -> list[npt.NDArray[np.float32]]:
        """process(), as the list of arrays whose concatenation it returns (saves a copy)."""
        data = checked_frames(chunk, self.channels)
        self.frames_in += len(data)
        if self._stream is None:
            self.frames_out += len(data)
            return [data.copy()]
        pieces = []
        used = 0
        block = self._block
        if self._count:  # top up the partly filled block first
            used = min(len(data), block - self._count)
            self._held[self._count:self._count + used] = data[:used]
            self._count += used
            if self._count == block:
                pieces.append(self._stream.resample_chunk(self._held))
                self._count = 0
        whole = used + (len(data) - used) // block * block
        for start in range(used, whole, block):
            pieces.append(self._stream.resample_chunk(data[start:start + block]))
        rest = len(data) - whole
        if rest:
            self._held[:rest] = data[whole:]
            self._count = rest
        self.frames_out += sum(len(piece) for piece in pieces)
        return pieces

    def flush_pieces(self) -> list[npt.NDArray[np.float32]]:
        """flush(), as a list of arrays."""
        if self._stream is None:
            return []
        last = self._stream.resample_chunk(self._held[:self._count], last=True)
        self._count = 0
        due = output_frames(self.frames_in, self.from_rate, self.to_rate)
        pieces = [last[:max(0, due - self.frames_out)]]
        self.frames_out += len(pieces[0])
        if self.frames_out < due:  # the library's end falls short by a frame or so
            pieces.append(np.zeros((due - self.frames_out, self.channels), dtype=np.float32))
            self.frames_out = due
        return pieces

    def _joined(self, pieces: list[npt.NDArray[np.float32]]) -> npt.NDArray[np.float32]:
        if not pieces:
            return np.empty((0, self.channels), dtype=np.float32)
        return pieces[0] if len(pieces) == 1 else np.concatenate(pieces)


def resample_whole(data: npt.NDArray[np.float32], from_rate: int, to_rate: int) -> npt.NDArray[np.float32]:
    """All of float32 (frames, channels) `data` at `to_rate`: what a Resampler fed it and flushed
    gives (output_frames(len(data)) frames)."""
    resampler = Resampler(from_rate, to_rate, data.shape[1])
    return np.concatenate([resampler.process(data), resampler.flush()])


class _Converter:
    """One group of adjacent channels of a _Resampled reader, converted in a thread of its own."""

    def __init__(self, from_rate: int, to_rate: int, first: int, end: int, channels: int, quality: str,
                 block_frames: int) -> None:
        self.first, self.end = first, end
        self.whole = first == 0 and end == channels  # all the reader's channels: chunks are used as they are
        # One block a read: every call of the library hands the interpreter to the other threads
        # and waits to get it back, so a file is converted in as few calls as it is read.
        self.resampler = Resampler(from_rate, to_rate, end - first, quality, block_frames=block_frames)
        self.inbox: queue.SimpleQueue[Any] = queue.SimpleQueue()  # input chunks; b"" ends; None stops
        self.outbox: queue.SimpleQueue[Any] = queue.SimpleQueue()  # one output (or exception) per input
        self.thread = threading.Thread(target=self._run, name=f"kemra-resample-{first}", daemon=True)

    def _run(self) -> None:
        """Converts each input chunk in turn, and the end, until told to stop; puts out
        (pieces, whether they are the last), or the exception that reading or converting raised."""
        while True:
            chunk = self.inbox.get()
            if chunk is None:
                return
            if isinstance(chunk, BaseException):  # the input could not be read: passed on
                self.outbox.put(chunk)
                continue
            try:
                if isinstance(chunk, bytes):
                    self.outbox.put((self.resampler.flush_pieces(), True))
                else:
                    own = chunk if self.whole else np.ascontiguousarray(chunk[:, self.first:self.end])
                    self.outbox.put((self.resampler.pieces(own), False))
            except BaseException as exc:  # handed to the thread that takes the output, which raises it
                self.outbox.put(exc)


class _Resampled(ReaderView):
    """An AudioReader whose chunks come out at another rate; everything else is the reader's.

    The input is read in a thread of its own and converted in others (libsoxr releases the
    interpreter lock while it converts), up to AHEAD chunks ahead of the output taken, so that the
    calling thread is left with the chain and the writing. The channels are split into as many
    groups as there are processors (at most one group per channel), each converted by a converter
    of its own: libsoxr converts every channel on its own, so a group's output is the same bits
    as those channels' output from one converter of all of them, and the converters see the same
    blocks however the input is read, so the output depends on neither."""

    AHEAD = 2  # input chunks read before their output is taken, at most
    THREADS: int | None = None  # converter threads at most; None: one per processor this process may use
    # Frames read at a time: the package's one read schedule (a decoder may decode a file
    # differently for reads cut differently, so the input must be read as every other reader
    # reads it), a whole number of blocks.
    READ_FRAMES = CHUNK_FRAMES

    def __init__(self, reader: Any, rate: int, quality: str) -> None:
        self._reader = reader
        self.sample_rate = rate
        channels = reader.channels
        groups = max(1, min(channels, self.THREADS or os.process_cpu_count() or 1))
        bounds = [channels * g // groups for g in range(groups + 1)]
        self._read_frames = self.READ_FRAMES
        self._converters = [_Converter(reader.sample_rate, rate, bounds[g], bounds[g + 1], channels, quality,
                                       self._read_frames) for g in range(groups)]
        self.frames = output_frames(reader.frames, reader.sample_rate, rate)
        claimed = reader.claimed_frames
        self.claimed_frames = None if claimed is None else output_frames(claimed, reader.sample_rate, rate)
        self.frames_read = 0
        self.integer_samples = False  # converted, so no longer the file's own integers
        # Output not yet read, in order: a piece from each group, of the same length.
        self._pending: deque[tuple[npt.NDArray[np.float32], ...]] = deque()
        self._pending_frames = 0
        self._ended = False
        self._slots = threading.Semaphore(self.AHEAD)  # chunks the reading thread may still read
        self._stopping = False
        self._reading = threading.Thread(target=self._read_ahead, name="kemra-resample-read", daemon=True)
        self._started = False

    def _read_ahead(self) -> None:
        """The reading thread: hands each input chunk to every converter, then the end (b""), or
        the exception a read raised; never more than AHEAD chunks ahead of the output taken."""
        while True:
            self._slots.acquire()
            if self._stopping:
                return
            try:
                chunk = self._reader.read(self._read_frames)  # a new array: the converters hold it
                item: Any = chunk if len(chunk) else b""
            except BaseException as exc:
                item = exc
            for converter in self._converters:
                converter.inbox.put(item)
            if not isinstance(item, np.ndarray):
                return

    def _take(self) -> None:
        """Moves the converters' next output to _pending."""
        if not self._started:
            self._started = True
            for converter in self._converters:
                converter.thread.start()
            self._reading.start()
        items = [converter.outbox.get() for converter in self._converters]
        self._slots.release()  # a chunk's output taken: the reading thread may read another
        for item in items:
            if isinstance(item, BaseException):
                self._ended = True
                raise item
        self._ended = items[0][1]
        # Every group converted the same frames through the same blocks: their pieces line up.
        for group_pieces in zip(*(pieces for pieces, _ in items), strict=True):
            frames = len(group_pieces[0])
            if any(len(piece) != frames for piece in group_pieces):
                self._ended = True
                raise RuntimeError("the channels' converters gave outputs of different lengths")
            if frames:
                self._pending.append(group_pieces)
                self._pending_frames += frames

    def read(self, frames: int, out: npt.NDArray[np.float32] | None = None,
             scratch: Any = None) -> npt.NDArray[np.float32]:
        while self._pending_frames < frames and not self._ended:
            self._take()
        count = min(frames, self._pending_frames)
        dest = np.empty((count, self.channels), dtype=np.float32) if out is None else out[:count]
        filled = 0
        while filled < count:  # copied straight from the pieces into the caller's buffer
            pieces = self._pending[0]
            frames = len(pieces[0])
            take = min(frames, count - filled)
            if len(pieces) == 1:
                dest[filled:filled + take] = pieces[0][:take]
            else:
                for converter, piece in zip(self._converters, pieces):
                    dest[filled:filled + take, converter.first:converter.end] = piece[:take]
            filled += take
            if take == frames:
                self._pending.popleft()
            else:
                self._pending[0] = tuple(piece[take:] for piece in pieces)
        self._pending_frames -= count
        self.frames_read += count
        return dest

    def _stop(self) -> None:
        """Ends the threads (after the read or the chunk each is busy with) before the input is
        closed."""
        if self._started:
            self._stopping = True
            self._slots.release()  # wakes the reading thread if it waits for room
            self._reading.join()
            for converter in self._converters:
                converter.inbox.put(None)
            for converter in self._converters:
                converter.thread.join()
            self._started = False

    def close(self) -> None:
        self._stop()
        self._reader.close()

    def __exit__(self, *exc: object) -> None:
        self._stop()
        self._reader.__exit__(*exc)


def resampled(reader: Any, rate: int | None, quality: str, codec: str | None, name: str) -> tuple[Any, str | None]:
    """`reader` converted to `rate` (None: its own rate), or to 48 kHz when the output is Opus
    and the rate is not one of Opus's; with the note to show in that case."""
    target = reader.sample_rate if rate is None else rate
    note = None
    if codec == "OPUS" and target not in OPUS_RATES:
        note = f"{name}: Opus has no {target} Hz; the output is converted to 48000 Hz"
        target = 48000
    if target == reader.sample_rate:
        return reader, note
    try:
        return _Resampled(reader, target, quality), note
    except (ValueError, RuntimeError, MemoryError) as exc:
        reader.close()
        raise AudioError(f"{name}: cannot convert to {target} Hz: {exc}") from None
