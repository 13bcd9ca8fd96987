# SPDX-License-Identifier: BSD-3-Clause
"""Processing audio files, and folders of them, through a chain, streamed in chunks.

`process_file` is the unit of work: it opens one input, builds a `Chain` for its sample rate and
channel count, feeds it the file chunk by chunk and writes the output as it comes, so memory
stays the same for a minute or for hours of audio. It returns a `FileResult` that holds what
was found on the way (a header that claims more audio than the file holds, non-finite samples,
clipping) and raises `AudioError`, one line naming the file, when the file cannot be done. It
never prints, so folder runs and other runners (worker processes) can use it as it is.
"""

from __future__ import annotations

import math
import os
import sys
import threading
import time
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import FIRST_COMPLETED, Future, ThreadPoolExecutor, wait
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, TextIO

import numpy as np

from _kemra_stream import Chain, Stopped

from .audio_io import (FLOAT_SUBTYPES, LOSSY_SUBTYPES, AudioError, AudioReader, AudioWriter, clip_advice, is_audio_file,
                       output_format, output_subtype, remove_stale_temporaries, same_file)
from .chain import frequency_warnings
from .levelling import TAIL_AUTO_CAP_S, AutoTail, GainRefused, Levelling, apply_gain, normalisation_gain
from .levels import MIN_SAMPLE_RATE, Levels, Meter

__all__ = ["FileResult", "Interrupted", "BatchSummary", "FolderPlan", "plan_folder", "list_folder", "check_plan",
           "process_file", "process_pair", "process_folder", "skip_existing", "ProgressBar", "Shown", "CHUNK_FRAMES"]

# Frames read, processed and written at a time. A chunk is also how often a stop request is
# looked at: the size adapts so that one chunk takes about 50 ms even through a heavy chain.
CHUNK_FRAMES = 65536
_MIN_CHUNK, _MAX_CHUNK, _CHUNK_SECONDS = 1024, 1 << 18, 0.05


class Interrupted(Exception):
    """Processing stopped on request before the file was complete; nothing was written."""

    def __init__(self, source: Path, frames_done: int, frames_total: int, sample_rate: int) -> None:
        super().__init__(f"{source}: interrupted")
        self.source = source
        self.frames_done = frames_done
        self.frames_total = frames_total
        self.sample_rate = sample_rate

    def text(self) -> str:
        """What was done: "2 min 10.0 s of 30 min 00.0 s of audio"."""
        return f"{_duration(self.frames_done / self.sample_rate)} of {_duration(self.frames_total / self.sample_rate)} of audio"


@dataclass
class FileResult:
    source: Path
    target: Path
    sample_rate: int = 0
    channels: int = 0
    frames: int = 0  # frames read and written
    subtype: str = ""  # sample format written
    claimed_frames: int | None = None  # what the header claimed, when more than the file holds
    input_nan: int = 0
    input_inf: int = 0
    output_nonfinite: int = 0
    clipped: int = 0
    dropped_tags: list[str] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)  # value warnings that depend on the sample rate
    skipped: str | None = None  # why no work was done (e.g. the output exists)
    error: str | None = None  # folder runs: the one-line error of a failed file
    interrupted: bool = False  # folder runs: stopped part-way, nothing written
    gain_db: float | None = None  # the final gain of a normalisation
    tail_frames: int = 0  # frames written after the input's length
    input_levels: Levels | None = None
    output_levels: Levels | None = None

    @property
    def seconds(self) -> float:
        return self.frames / self.sample_rate if self.sample_rate else 0.0

    @property
    def done(self) -> bool:
        return self.error is None and self.skipped is None and not self.interrupted

    def warnings(self) -> list[str]:
        """The one-line warnings to show for this file (without the "kemra: warning: " prefix)."""
        lines = list(self.notes)
        if self.claimed_frames is not None and self.sample_rate:
            lines.append(f"{self.source}: shorter than its header claims: {self.claimed_frames} frames "
                         f"({_duration(self.claimed_frames / self.sample_rate)}) claimed, {self.frames} "
                         f"frames ({_duration(self.frames / self.sample_rate)}) present; processed what is there")
        if self.input_nan or self.input_inf:
            lines.append(f"{self.source}: {_count(self.input_nan + self.input_inf, 'input sample')} not finite "
                         f"({self.input_nan} NaN, {self.input_inf} infinite)")
        if self.output_nonfinite:
            if self.subtype in FLOAT_SUBTYPES:
                instead = "written as they are"
            else:
                instead = "written as 0 (NaN) and full scale (infinity)"
            lines.append(f"{self.target}: {_count(self.output_nonfinite, 'output sample')} not finite, {instead}")
        if self.clipped:
            advice = clip_advice(output_format(self.target))
            lines.append(f"{self.target}: {_count(self.clipped, 'sample')} beyond full scale {'was' if self.clipped == 1 else 'were'} clipped ({advice})")
        if self.dropped_tags:
            lines.append(f"{self.target}: .{output_format(self.target).extension} does not hold the tags "
                         f"{', '.join(self.dropped_tags)}; they were not copied")
        return lines


def _count(n: int, noun: str) -> str:
    return f"{n} {noun}{'' if n == 1 else 's'}"


def _duration(seconds: float) -> str:
    if seconds < 60:
        return f"{seconds:.2f} s"
    minutes, rest = divmod(seconds, 60)
    if minutes < 60:
        return f"{int(minutes)} min {rest:04.1f} s"
    hours, minutes = divmod(minutes, 60)
    return f"{int(hours)} h {int(minutes):02d} min {rest:04.1f} s"


def check_not_input(source: Path, target: Path) -> None:
    """Refuses an output that is the input under any name: the same path, a link to it."""
    if not same_file(source, target):
        return
    if os.path.abspath(source) == os.path.abspath(target):
        how = f"is the input file {source} itself"
    elif os.path.islink(target):
        how = f"is a symbolic link to the input file {source}"
    elif os.path.realpath(source) == os.path.realpath(target):
        # One file under two paths, one of which goes through a linked folder (or is a link).
        how = f"is the input file {source} reached through a symbolic link"
    else:
        how = f"is a hard link to the input file {source}"
    raise AudioError(f"{target}: {how}; write the output under another name")


def skip_existing(source: str | Path, target: str | Path) -> FileResult:
    """The result for an output that exists and is left as it is (--no-clobber). A killed run may
    have left its temporary file beside it: no later run would write that target and clear it."""
    remove_stale_temporaries(target)
    return FileResult(Path(source), Path(target), skipped="output exists")


def _all_finite(chunk: np.ndarray) -> bool:
    # The extremes are NaN or infinite exactly when some sample is; unlike np.isfinite(chunk) this
    # makes no temporary array as large as the chunk.
    return bool(np.isfinite(chunk.min()) and np.isfinite(chunk.max()))


class _Buffer:
    """A float32 (frames, channels) array reused from chunk to chunk, grown when a chunk needs more."""

    def __init__(self, channels: int) -> None:
        self.array = np.empty((0, channels), dtype=np.float32)

    def rows(self, frames: int) -> np.ndarray:
        if len(self.array) < frames:
            self.array = np.empty((frames, self.array.shape[1]), dtype=np.float32)
        return self.array


class _ChunkBuffers:
    """The buffers a file's chunks are read into and processed into, kept by each thread from one
    file to the next.

    Fresh memory costs a page fault per 4 KiB wherever the allocator hands large blocks back to
    the system as soon as they are freed (Dask's workers set it up that way): allocating per chunk,
    or per file, took a fifth of the time of processing a short file there."""

    _kept = threading.local()
    KEEP_BYTES = 32 << 20  # larger buffers (many channels) are not held between files

    def __init__(self, channels: int) -> None:
        self.channels = channels
        self.read, self.out = _Buffer(channels), _Buffer(channels)

    @classmethod
    def take(cls, channels: int) -> _ChunkBuffers:
        buffers: _ChunkBuffers | None = getattr(cls._kept, "buffers", None)
        cls._kept.buffers = None  # in use: a second run in this thread gets its own
        return buffers if buffers is not None and buffers.channels == channels else cls(channels)

    def give_back(self) -> None:
        if self.read.array.nbytes + self.out.array.nbytes <= self.KEEP_BYTES:
            self._kept.buffers = self


class _Stats:
    """Counts of what a chunk holds and what writing it needs done instead."""

    def __init__(self, subtype: str) -> None:
        self.float_out = subtype in FLOAT_SUBTYPES
        self.clips = not self.float_out and subtype not in LOSSY_SUBTYPES
        self.wide = subtype == "PCM_32"  # float32 cannot hold 2^31 - 1: convert from doubles
        self.input_nan = self.input_inf = self.output_nonfinite = self.clipped = 0

    def look_at_input(self, chunk: np.ndarray) -> None:
        if chunk.size and not _all_finite(chunk):
            nan = int(np.count_nonzero(np.isnan(chunk)))
            self.input_nan += nan
            self.input_inf += int(np.count_nonzero(~np.isfinite(chunk))) - nan

    def prepare_output(self, chunk: np.ndarray) -> np.ndarray:
        """What to write for `chunk`, which it may change in place (the caller's own buffer)."""
        if not chunk.size:
            return chunk
        data = chunk
        # The extremes tell both whether every sample is finite and whether any needs clipping.
        low, high = float(data.min()), float(data.max())
        if not (math.isfinite(low) and math.isfinite(high)):
            self.output_nonfinite += int(np.count_nonzero(~np.isfinite(data)))
            if not self.float_out:  # integers and codecs have no NaN: silence, or full scale
                data = np.nan_to_num(data, copy=False, nan=0.0, posinf=1.0, neginf=-1.0)
                low, high = float(data.min()), float(data.max())
        if self.clips and (low < -1.0 or high > 1.0):
            self.clipped += int(np.count_nonzero((data < -1.0) | (data > 1.0)))
            data = np.clip(data, -1.0, 1.0, out=data)
        if self.wide:
            data = data.astype(np.float64)
        return data


def process_file(source: str | Path, target: str | Path, specs: Sequence[dict[str, Any]], *,
                 block_size: int = 2048, workers: int = 1, subtype: str | None = None,
                 no_clobber: bool = False, stop: threading.Event | None = None,
                 progress: Callable[[float, float], None] | None = None,
                 chunk_frames: int = CHUNK_FRAMES, levelling: Levelling | None = None) -> FileResult:
    """Reads `source` in chunks, runs them through the chain and writes `target`.

    The output is bit-identical to one `process_pipeline` call over the whole file. It is
    written under a temporary name and renamed when complete; on any failure, or when `stop`
    is set (from any thread; a chunk running in the core stops within a fraction of a second),
    the target is left as it was. `progress(seconds_done, seconds_total)` is called after each
    chunk. With `no_clobber`, an existing target is left alone and the result says so. Raises
    AudioError (one line naming the file) or Interrupted.

    `levelling` adds a tail of silence after the input, a final gain after the chain (computed
    from a first pass that runs the chain and measures its output without writing it: memory
    stays as it is, the time doubles) and the level readings of input and output.
    """
    source, target = Path(source), Path(target)
    levelling = levelling if levelling is not None else Levelling()
    out = output_format(target)
    if subtype is not None:  # a bad --subtype is refused before anything is read
        output_subtype(out, subtype, None, str(target))
    if no_clobber and os.path.lexists(target):
        return skip_existing(source, target)
    check_not_input(source, target)

    gain_db = 0.0
    passes = 2 if levelling.normalises else 1
    if levelling.normalises:
        with AudioReader(source) as reader:
            if reader.sample_rate < MIN_SAMPLE_RATE:
                raise AudioError(f"{source}: {reader.sample_rate} Hz is too low to measure levels for normalising "
                                 f"(at least {MIN_SAMPLE_RATE} Hz)")
            meter = Meter(reader.sample_rate, reader.channels)
            run = _ChainRun(source, reader, specs, block_size, workers, levelling, stop, chunk_frames,
                            _pass_progress(progress, 0, passes))
            for processed in run.output():
                meter.add(processed)
        try:
            gain_db, note = normalisation_gain(meter.levels(), levelling)
        except GainRefused as exc:
            raise AudioError(f"{source}: {exc}") from None
        if note is not None:
            run.result.notes.append(f"{source}: {note}")
        first_notes = run.result.notes

    with AudioReader(source) as reader:
        meters = (Meter(reader.sample_rate, reader.channels), Meter(reader.sample_rate, reader.channels)) \
            if levelling.meter and reader.sample_rate >= MIN_SAMPLE_RATE else None
        unmeasured = levelling.meter and meters is None
        run = _ChainRun(source, reader, specs, block_size, workers, levelling, stop, chunk_frames,
                        _pass_progress(progress, passes - 1, passes),
                        meters[0].add if meters is not None else None)
        result = run.result
        result.target = target
        if levelling.normalises:
            result.notes = first_notes
            result.gain_db = gain_db
        if unmeasured:
            result.notes.append(f"{source}: {reader.sample_rate} Hz is too low to measure levels "
                                f"(at least {MIN_SAMPLE_RATE} Hz); it is left out of the report")
        result.subtype = output_subtype(out, subtype, reader.subtype, str(target))
        stats = _Stats(result.subtype)
        writer = AudioWriter(target, reader.sample_rate, reader.channels, out, result.subtype, reader.tags())
        try:
            for processed in run.output():
                data = stats.prepare_output(apply_gain(processed, gain_db))
                if meters is not None:
                    meters[1].add(data)
                writer.write(data)
            writer.commit()
        except BaseException:
            writer.abort()
            raise
        result.frames = reader.frames_read
        result.tail_frames = run.tail_frames
        if reader.claimed_frames is None and reader.frames and reader.frames_read < reader.frames:
            result.claimed_frames = reader.frames  # the decoder ran out before its own count
    if reader.decoder_complaints:
        result.notes.append(f"{source}: damaged MPEG data: the decoder skipped what it could not read "
                            f"({_count(reader.decoder_complaints, 'complaint')} held back)")
    result.input_nan, result.input_inf = run.input_nan, run.input_inf
    result.output_nonfinite, result.clipped = stats.output_nonfinite, stats.clipped
    result.dropped_tags = writer.dropped_tags
    if meters is not None:
        result.input_levels, result.output_levels = meters[0].levels(), meters[1].levels()
    return result


def _pass_progress(progress: Callable[[float, float], None] | None, index: int,
                   passes: int) -> Callable[[float, float], None] | None:
    """Progress of one of `passes` passes over the file, shown as a share of the whole run."""
    if progress is None or passes == 1:
        return progress
    report = progress
    return lambda done, total: report((index * total + done) / passes, total)


class _ChainRun:
    """One pass of a file through a new chain: `output()` yields the processed chunks, the
    input's, then those of the tail of silence, then the chain's last held-back frames."""

    def __init__(self, source: Path, reader: AudioReader, specs: Sequence[dict[str, Any]], block_size: int,
                 workers: int, levelling: Levelling, stop: threading.Event | None, chunk_frames: int,
                 progress: Callable[[float, float], None] | None,
                 look: Callable[[np.ndarray], None] | None = None) -> None:
        self.source, self.reader, self.levelling, self.stop = source, reader, levelling, stop
        self.chunk_frames, self.progress, self.look = chunk_frames, progress, look
        self.result = FileResult(source, Path(), reader.sample_rate, reader.channels,
                                 claimed_frames=reader.claimed_frames)
        self.result.notes = frequency_warnings(specs, reader.sample_rate)
        self.frames_done = 0  # input frames through the chain
        try:
            # The chain watches `stop` itself, so that a long chunk (or building a long chain)
            # ends as soon as it is set, in whichever thread runs it.
            self.chain = Chain(list(specs), reader.sample_rate, reader.channels, block_size=block_size, workers=workers,
                               stop=stop)
        except Stopped:
            raise self._interrupted() from None
        except MemoryError:
            raise AudioError(f"{source}: not enough memory to process this file with this chain") from None
        except (RuntimeError, ValueError, TypeError) as exc:
            raise AudioError(f"{source}: {str(exc).splitlines()[0]}") from None
        self.input_nan = self.input_inf = 0
        self.tail_frames = 0

    def _process(self, chunk: np.ndarray, out: _Buffer | None = None) -> np.ndarray:
        try:
            if out is None:
                return self.chain.process(chunk)
            return self.chain.process(chunk, out=out.rows(len(chunk) + self.chain.pending_frames))
        except Stopped:
            raise self._interrupted() from None
        except (RuntimeError, MemoryError) as exc:
            raise AudioError(f"{self.source}: {str(exc).splitlines()[0] or type(exc).__name__}") from None

    def _flush(self) -> np.ndarray:
        try:
            return self.chain.flush()
        except Stopped:
            raise self._interrupted() from None

    def _interrupted(self) -> Interrupted:
        reader = self.reader
        return Interrupted(self.source, self.frames_done, reader.frames, reader.sample_rate)

    def _check_stop(self) -> None:
        if self.stop is not None and self.stop.is_set():
            raise self._interrupted()

    def output(self) -> Iterator[np.ndarray]:
        reader, levelling = self.reader, self.levelling
        stats = _Stats("FLOAT")  # for its count of non-finite input samples
        size = max(1, min(self.chunk_frames, _MAX_CHUNK))
        emitted = 0
        # Each chunk is passed on before the next is read, so two buffers serve the whole input.
        buffers = _ChunkBuffers.take(reader.channels)
        try:
            while True:
                self._check_stop()
                started = time.perf_counter()
                chunk = reader.read(size, out=buffers.read.rows(size))
                if not len(chunk):
                    break
                stats.look_at_input(chunk)
                if self.look is not None:
                    self.look(chunk)
                processed = self._process(chunk, buffers.out)
                self.frames_done = reader.frames_read
                emitted += len(processed)
                yield processed
                if self.progress is not None:
                    self.progress(reader.frames_read / reader.sample_rate, reader.frames / reader.sample_rate)
                if self.chunk_frames == CHUNK_FRAMES:  # the default adapts; an explicit size is kept
                    size = _next_size(size, time.perf_counter() - started)
        finally:
            buffers.give_back()
        self.input_nan, self.input_inf = stats.input_nan, stats.input_inf
        if not levelling.has_tail:
            yield self._flush()
            return

        # The tail: silence after the input. Output up to the input's length is the input's own
        # (a chain may hold frames back) and is always passed on; the rest is the tail.
        length = reader.frames_read
        rate = reader.sample_rate
        auto = AutoTail(rate) if levelling.tail_auto else None
        budget = round((TAIL_AUTO_CAP_S if auto is not None else (levelling.tail_s or 0.0)) * rate)
        fed = 0
        silence = np.zeros((min(size, max(budget, 1)), reader.channels), dtype=np.float32)

        def split(processed: np.ndarray) -> Iterator[np.ndarray]:
            nonlocal emitted
            own = max(0, min(len(processed), length - emitted))
            emitted += len(processed)
            if own:
                yield processed[:own]
            tail = processed[own:]
            pieces = [tail] if auto is None else list(auto.take(tail))
            for piece in pieces:
                self.tail_frames += len(piece)
                yield piece

        while fed < budget and not (auto is not None and auto.finished):
            self._check_stop()
            count = min(len(silence), budget - fed)
            fed += count
            yield from split(self._process(silence[:count]))
        yield from split(self._flush())


def _next_size(size: int, seconds: float) -> int:
    if seconds > 2 * _CHUNK_SECONDS and size > _MIN_CHUNK:
        return max(_MIN_CHUNK, size // 2)
    if seconds < _CHUNK_SECONDS / 2 and size < _MAX_CHUNK:
        return size * 2
    return size


# --- folders -------------------------------------------------------------------------------------

# A location of a folder run: a path, or (on a cluster) the URL of an fsspec file system.
Location = Path | str


@dataclass
class FolderPlan:
    """The (input, output) pairs of a folder run, complete before anything is written, and what
    the walk left out."""

    pairs: list[tuple[Location, Location]]
    skipped_folders: list[Location] = field(default_factory=list)  # not entered without -r
    skipped_links: list[Location] = field(default_factory=list)  # links to folders: never followed
    skipped_hidden: list[Location] = field(default_factory=list)  # hidden folders: never entered
    skipped_files: list[Location] = field(default_factory=list)  # not audio by their extension
    root: str | None = None  # the output folder's real path, which every output must stay inside

    def skipped_text(self) -> str:
        """What was left out and why, or "" ("2 subfolders (a, b) (-r/--recursive enters ...)")."""
        parts = []
        if self.skipped_folders:
            parts.append(f"{_count(len(self.skipped_folders), 'subfolder')} ({_names(self.skipped_folders)}) "
                         "(-r/--recursive enters subfolders)")
        if self.skipped_links:
            parts.append(f"{_count(len(self.skipped_links), 'linked folder')} ({_names(self.skipped_links)}; "
                         "symbolic links to folders are not followed)")
        if self.skipped_hidden:
            parts.append(f"{_count(len(self.skipped_hidden), 'hidden folder')} ({_names(self.skipped_hidden)})")
        if self.skipped_files:
            parts.append(f"{_count(len(self.skipped_files), 'file')} that {'is' if len(self.skipped_files) == 1 else 'are'} "
                         f"not audio by extension ({_names(self.skipped_files)})")
        return " and ".join(parts)

    def shared_outputs(self) -> dict[int, Location]:
        """Pair index -> the earlier input whose output it would also be (a.wav and a.flac
        both converted to a.mp3, or an output that is a link to another output)."""
        owner: dict[str, Location] = {}
        shared = {}
        for index, (source, target) in enumerate(self.pairs):
            key = str(target) if "://" in str(target) else os.path.realpath(target)
            first = owner.setdefault(key, source)
            if first != source:
                shared[index] = first
        return shared


def _names(paths: Sequence[Location], shown: int = 3) -> str:
    names = ", ".join(_base_name(p) for p in paths[:shown])
    return names + (f", and {len(paths) - shown} more" if len(paths) > shown else "")


def _base_name(location: Location) -> str:
    return str(location).rstrip("/").rsplit("/", 1)[-1]


def plan_folder(source_dir: str | Path, target_dir: str | Path, *, recursive: bool = False,
                extension: str | None = None) -> FolderPlan:
    """The (input, output) pairs of a folder run, in name order; outputs mirror subfolders.

    With `extension`, every output gets that extension (a conversion). A target folder inside
    the source folder is not walked into. Raises AudioError, before anything is written, when an
    output would land on an input of the run or outside `target_dir` (see `check_plan`)."""
    target_dir = Path(target_dir)
    plan = list_folder(source_dir, recursive=recursive, extension=extension, skip=target_dir)
    plan.pairs = [(source, target_dir / relative) for source, relative in plan.pairs]
    check_plan(plan, target_dir)
    plan.root = os.path.realpath(target_dir)
    return plan


def list_folder(source_dir: str | Path, *, recursive: bool = False, extension: str | None = None,
                skip: str | Path | None = None) -> FolderPlan:
    """The walk of `plan_folder`: pairs of (input, output path relative to the output folder).
    The folder `skip` (the output folder) is not walked into."""
    plan = FolderPlan([])
    skip_real = os.path.realpath(skip) if skip is not None else None

    def walk(folder: Path, relative: Path) -> None:
        try:
            entries = sorted(os.scandir(folder), key=lambda e: e.name)
        except OSError as exc:
            raise AudioError(f"{folder}: cannot read folder: {exc.strerror or exc}") from None
        for entry in entries:
            path = Path(entry.path)
            if entry.is_dir():
                if os.path.realpath(path) == skip_real:
                    continue
                if entry.is_symlink():
                    plan.skipped_links.append(path)
                elif entry.name.startswith("."):
                    plan.skipped_hidden.append(path)
                elif recursive:
                    walk(path, relative / entry.name)
                else:
                    plan.skipped_folders.append(path)
            elif entry.is_file() and is_audio_file(path):
                plan.pairs.append((path, relative / target_name(entry.name, extension)))
            else:
                plan.skipped_files.append(path)

    walk(Path(source_dir), Path())
    return plan


def target_name(name: str, extension: str | None) -> str:
    """An output's file name: the input's, with `extension` instead of its own when given."""
    return name if extension is None else f"{name.rpartition('.')[0] or name}.{extension}"


def check_plan(plan: FolderPlan, target_dir: str | Path) -> None:
    """Refuses the whole run, in one line, when an output resolves (through links, or as a hard
    link) to an input of the run, or to a place outside `target_dir`: a link planted in the
    output folder, or input and output folders nested so that one input's output is another
    input. Checked before any file is written, as outputs are written through links."""
    ids: dict[tuple[int, int], Location] = {}
    reals: dict[str, Location] = {}
    for source, _ in plan.pairs:
        if "://" in str(source):  # a URL: no links to follow
            reals[str(source)] = source
            continue
        reals[os.path.realpath(source)] = source
        try:
            st = os.stat(source)
            ids[(st.st_dev, st.st_ino)] = source
        except OSError:
            pass
    root = os.path.realpath(target_dir)
    problems: list[str] = []
    for source, target in plan.pairs:
        if "://" in str(target):
            if str(target) in reals:
                problems.append(f"{target}: is an input of this run, and the output of {source} would replace it")
            continue
        real = os.path.realpath(target)
        hit = reals.get(real)
        if hit is None:
            try:
                st = os.stat(target)
                hit = ids.get((st.st_dev, st.st_ino))
            except OSError:
                pass
        if hit is not None:
            if os.path.abspath(hit) == os.path.abspath(target):
                problems.append(f"{target}: is an input of this run, and the output of {source} would replace it")
            elif real == os.path.realpath(hit):
                problems.append(f"{target}: {_link_kind(target)} the input {hit}")
            else:
                problems.append(f"{target}: is a hard link to the input {hit}")
        elif not _inside(real, root):
            problems.append(f"{target}: {_link_kind(target)} {real}, outside {target_dir}")
    if problems:
        more = f" ({_count(len(problems) - 1, 'more output')} refused too)" if len(problems) > 1 else ""
        raise AudioError(f"{problems[0]}; nothing was written{more}")


def _inside(real: str, root: str) -> bool:
    return os.path.commonpath([root, real]) == root


def _link_kind(target: Location) -> str:
    return "is a symbolic link to" if os.path.islink(target) else "leads through a symbolically linked folder to"


def process_pair(source: Location, target: Location, specs: Sequence[dict[str, Any]], *,
                 shared_with: Location | None = None, inside: str | None = None,
                 stop: threading.Event | None = None, **options: Any) -> FileResult:
    """One file of a folder run, the step every runner (the local pool, a cluster's worker) takes:
    `process_file` with `options`, its failure returned as the result's one-line error.

    `inside` is the plan's `root`: a link planted after the plan was made, taking the output
    out of the output folder, is refused for this file."""
    try:
        if shared_with is not None:
            raise AudioError(f"{source}: its output {target} is also the output of {shared_with}")
        if inside is not None and not _inside(os.path.realpath(target), inside):
            raise AudioError(f"{target}: {_link_kind(target)} {os.path.realpath(target)}, outside the output "
                             f"folder {inside}; not written")
        return process_file(source, target, specs, stop=stop, **options)
    except AudioError as exc:
        return FileResult(Path(source), Path(target), error=str(exc))
    except Interrupted:
        return FileResult(Path(source), Path(target), interrupted=True)


class ProgressBar:
    """A one-line bar on a terminal, counting files or seconds of audio; silent elsewhere.

    It appears only once a run has taken half a second, so quick runs print nothing extra."""

    DELAY = 0.5  # seconds before the bar first appears

    def __init__(self, total: float, stream: TextIO | None = None, width: int = 30, unit: str = "files",
                 delay: float | None = None) -> None:
        self.total = total
        self.done: float = 0
        self.failed = 0
        self.stream = stream if stream is not None else sys.stderr
        self.width = width
        self.unit = unit
        self.enabled = bool(getattr(self.stream, "isatty", lambda: False)()) and total > 0
        self.started = time.perf_counter()
        self.delay = self.DELAY if delay is None else delay
        self._shown = False
        self._last = 0.0

    def advance(self, failed: bool) -> None:
        self.done += 1
        self.failed += int(failed)
        self.draw()

    def update(self, done: float) -> None:
        self.done = done
        if time.perf_counter() - self._last >= 0.1 or done >= self.total:
            self.draw()

    def draw(self) -> None:
        now = time.perf_counter()
        if not self.enabled or now - self.started < self.delay:
            return
        self._last = now
        self._shown = True
        filled = int(self.width * min(self.done, self.total) / self.total)
        elapsed = now - self.started
        if self.unit == "files":
            count = f"{int(self.done)}/{int(self.total)} files" + (f", {self.failed} failed" if self.failed else "")
        else:
            count = f"{_duration(self.done)} of {_duration(self.total)} ({100 * self.done / self.total:.0f}%)"
        self.stream.write(f"\r\033[K[{'#' * filled}{'.' * (self.width - filled)}] {count} {elapsed:.1f}s")
        self.stream.flush()

    def note(self, line: str) -> None:
        """Prints a line above the bar without tearing it."""
        if self._shown:
            self.stream.write("\r\033[K")
        self.stream.write(line + "\n")
        if self._shown:
            self.draw()

    def close(self) -> None:
        if self._shown:
            self.stream.write("\r\033[K")
            self.stream.flush()
            self._shown = False


@dataclass
class BatchSummary:
    results: list[FileResult]
    wall_seconds: float
    plan: FolderPlan
    not_started: int = 0
    not_finished: int = 0  # a cluster's: cancelled or lost with the scheduler, maybe part-way on a worker
    error: str | None = None  # why the run as a whole ended early (one line naming the culprit)

    @property
    def failed(self) -> list[FileResult]:
        return [r for r in self.results if r.error is not None]

    @property
    def skipped(self) -> list[FileResult]:
        return [r for r in self.results if r.skipped is not None]

    @property
    def interrupted(self) -> list[FileResult]:
        return [r for r in self.results if r.interrupted]

    @property
    def audio_seconds(self) -> float:
        return sum(r.seconds for r in self.results if r.done)

    def text(self) -> str:
        ok = sum(1 for r in self.results if r.done)
        total = len(self.plan.pairs)
        rtf = self.audio_seconds / self.wall_seconds if self.wall_seconds > 0 else float("inf")
        extra = ""
        if self.failed:
            extra += f", {len(self.failed)} failed"
        if self.skipped:
            extra += f", {len(self.skipped)} skipped (output exists)"
        if self.interrupted:
            extra += f", {len(self.interrupted)} stopped part-way (not written)"
        if self.not_started:
            extra += f", {self.not_started} not started"
        if self.not_finished:
            extra += f", {self.not_finished} not finished"
        line = (f"{ok} of {total} files processed{extra}; {_duration(self.audio_seconds)} of audio in "
                f"{self.wall_seconds:.2f} s wall time, real-time factor {rtf:.1f}x")
        skipped = self.plan.skipped_text()
        if skipped:
            line += f"\nkemra: skipped {skipped}"
        return line


def process_folder(source_dir: str | Path, target_dir: str | Path, specs: Sequence[dict[str, Any]], *,
                   recursive: bool = False, extension: str | None = None, plan: FolderPlan | None = None,
                   jobs: int = 1, block_size: int = 2048, workers: int = 1, subtype: str | None = None,
                   no_clobber: bool = False, stop: threading.Event | None = None,
                   stream: TextIO | None = None, levelling: Levelling | None = None) -> BatchSummary:
    """Processes every audio file of a folder (the pairs of `plan`, made here when not given),
    `jobs` files at a time.

    A file that fails is reported on `stream` (standard error by default) and counted; the
    others go on. When `stop` is set, files not started are dropped and running ones stop
    within a fraction of a second, writing nothing. The core releases the interpreter lock
    while it runs, and libsndfile while it reads and writes, so the threads overlap.
    """
    if plan is None:
        plan = plan_folder(source_dir, target_dir, recursive=recursive, extension=extension)
    stop = stop if stop is not None else threading.Event()
    out = stream if stream is not None else sys.stderr
    bar = ProgressBar(len(plan.pairs), out)
    results: list[FileResult] = []
    started = time.perf_counter()
    shown = Shown(bar)
    shared, root = plan.shared_outputs(), plan.root
    options = dict(block_size=block_size, workers=workers, subtype=subtype, no_clobber=no_clobber,
                   levelling=levelling)

    def one(index: int, source: Location, target: Location) -> FileResult:
        try:
            return process_pair(source, target, specs, shared_with=shared.get(index), inside=root, stop=stop,
                                **options)
        except Exception as exc:  # one file's unforeseen failure must not stop the others
            return FileResult(Path(source), Path(target), error=f"{source}: {type(exc).__name__}: {exc}")

    bar.draw()
    not_started = 0
    pool = ThreadPoolExecutor(max_workers=max(1, jobs))
    try:
        pending: set[Future[FileResult]] = {pool.submit(one, i, s, t) for i, (s, t) in enumerate(plan.pairs)}
        while pending:
            done, pending = wait(pending, timeout=0.1, return_when=FIRST_COMPLETED)
            for future in done:
                if future.cancelled():
                    not_started += 1
                    continue
                result = future.result()
                results.append(result)
                shown(result)
            if stop.is_set():
                for future in pending:
                    future.cancel()
    except BaseException:
        stop.set()  # KeyboardInterrupt without the command line's handlers: stop the running files too
        raise
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
        bar.close()
    results.sort(key=lambda r: str(r.source))
    return BatchSummary(results, time.perf_counter() - started, plan, not_started)


class Shown:
    """Shows each finished file's error and warnings above the progress bar, and advances it; a
    warning that several files share (a value out of range at one rate) is shown once."""

    def __init__(self, bar: ProgressBar) -> None:
        self.bar = bar
        self.said: set[str] = set()

    def __call__(self, result: FileResult) -> None:
        if result.error is not None:
            self.bar.note(f"kemra: error: {result.error}")
        for line in result.warnings():
            if line not in self.said:
                self.said.add(line)
                self.bar.note(f"kemra: warning: {line}")
        self.bar.advance(result.error is not None)
