# SPDX-License-Identifier: BSD-3-Clause
"""Processing one audio file through a chain, streamed in chunks.

`process_file` is the unit of work: it opens one input, builds a `Chain` for its sample rate and
channel count, feeds it the file chunk by chunk and writes the output as it comes, so memory
stays the same for a minute or for hours of audio. It returns a `FileResult` that holds what
was found on the way (a header that claims more audio than the file holds, non-finite samples,
clipping) and raises `AudioError`, one line naming the file, when the file cannot be done. It
never prints, so folder runs (`kemra.folders`) and other runners (a cluster's workers,
`kemra.batch`) can use it as it is; their progress and summaries are `kemra.progress`'s.
"""

from __future__ import annotations

import math
import os
import threading
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, cast

import numpy as np

from _kemra_stream import Chain, Stopped, float_to_pcm, float_to_wav_bytes

from ..audio.channels import remixed
from ..audio.decoded import open_reader
from ..audio.edits import edited
from ..audio.encodings import DITHERS, Encoding
from ..audio.io import (
    CHUNK_FRAMES,
    FLOAT_SUBTYPES,
    LOSSY_SUBTYPES,
    AudioError,
    AudioReader,
    AudioWriter,
    IntegerScratch,
    OutputFormat,
    PcmWriting,
    clip_advice,
    decoder_messages_held,
    looks_mpeg,
    output_format,
    output_subtype,
    pcm_writing,
    remove_stale_temporaries,
    same_file,
)
from ..audio.rates import resampled
from ..audio.recording import Recording
from ..audio.stretch import stretched
from ..chains.check import frequency_warnings, stereo_effect_warnings
from ..chains.impulse import prepared
from ..chains.reference import EFFECTS
from ..levels.analysis import AnalyzeError, measure_file
from ..levels.landing import (
    TAIL_AUTO_CAP_S,
    AutoTail,
    GainRefused,
    Landing,
    Levelling,
    apply_gain,
    land_loudness,
    landing_miss,
    limited_loudness_gain,
    limiter_specs,
    normalisation_gain,
)
from ..levels.meters import MIN_SAMPLE_RATE, Levels, Meter
from .progress import count_text, duration_text

__all__ = ["FileResult", "Interrupted", "process_file", "check_not_input", "skip_existing", "CHUNK_FRAMES"]

# The largest chunk read at a time when a caller asks for larger ones.
_MAX_CHUNK = 1 << 18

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
        return f"{duration_text(self.frames_done / self.sample_rate)} of {duration_text(self.frames_total / self.sample_rate)} of audio"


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
    limiter: dict[str, Any] | None = None  # a true-peak limiter's ceiling and action (Landing.report)
    passes: str | None = None  # a landing (true-peak limiter tries, lossy checks): the passes it took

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
                         f"({duration_text(self.claimed_frames / self.sample_rate)}) claimed, {self.frames} "
                         f"frames ({duration_text(self.frames / self.sample_rate)}) present; processed what is there")
        if self.input_nan or self.input_inf:
            lines.append(f"{self.source}: {count_text(self.input_nan + self.input_inf, 'input sample')} not finite "
                         f"({self.input_nan} NaN, {self.input_inf} infinite)")
        if self.output_nonfinite:
            if self.subtype in FLOAT_SUBTYPES:
                instead = "written as they are"
            else:
                instead = "written as 0 (NaN) and full scale (infinity)"
            lines.append(f"{self.target}: {count_text(self.output_nonfinite, 'output sample')} not finite, {instead}")
        if self.clipped:
            advice = clip_advice(output_format(self.target))
            lines.append(f"{self.target}: {count_text(self.clipped, 'sample')} beyond full scale {'was' if self.clipped == 1 else 'were'} clipped ({advice})")
        if self.dropped_tags:
            lines.append(f"{self.target}: .{output_format(self.target).extension} does not hold the tags "
                         f"{', '.join(self.dropped_tags)}; they were not copied")
        return lines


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
        # Integer samples on their way in (before they are converted into `read`) and on their way
        # out (after `out` is converted): one chunk's at a time.
        self.integers = IntegerScratch()

    @classmethod
    def take(cls, channels: int) -> _ChunkBuffers:
        buffers: _ChunkBuffers | None = getattr(cls._kept, "buffers", None)
        cls._kept.buffers = None  # in use: a second run in this thread gets its own
        return buffers if buffers is not None and buffers.channels == channels else cls(channels)

    def give_back(self) -> None:
        if self.read.array.nbytes + self.out.array.nbytes + self.integers.nbytes <= self.KEEP_BYTES:
            self._kept.buffers = self


class _Stats:
    """Counts of what a chunk holds and what writing it needs done instead."""

    def __init__(self, subtype: str, pcm: PcmWriting | None = None) -> None:
        self.float_out = subtype in FLOAT_SUBTYPES
        self.clips = not self.float_out and subtype not in LOSSY_SUBTYPES
        self.wide = subtype == "PCM_32"  # float32 cannot hold 2^31 - 1: convert from doubles
        self.pcm = pcm  # integers written: converted here, in the same pass as the checks
        self.dithering: Any = None  # the writer's (AudioWriter.dithering), applied before the conversion
        self.input_nan = self.input_inf = self.output_nonfinite = self.clipped = 0

    def look_at_input(self, chunk: np.ndarray) -> None:
        if chunk.size and not _all_finite(chunk):
            nan = int(np.count_nonzero(np.isnan(chunk)))
            self.input_nan += nan
            self.input_inf += int(np.count_nonzero(~np.isfinite(chunk))) - nan

    def prepare_output(self, chunk: np.ndarray, scratch: IntegerScratch | None = None) -> np.ndarray:
        """What to write for `chunk`: its samples, or for an integer format the integers in
        `scratch`. NaN becomes 0, infinities and (in formats without float samples) samples beyond
        full scale -1 or +1, in place: `chunk` then holds the values written."""
        if not chunk.size:
            return chunk
        if (self.pcm is not None and scratch is not None and chunk.dtype == np.float32
                and chunk.flags.c_contiguous and chunk.flags.writeable):
            frames, channels = chunk.shape
            if self.dithering is not None and self.dithering.active:  # onto the grid, then converted exactly
                nonfinite, clipped = self.dithering.apply(chunk)
                self.output_nonfinite += nonfinite
                self.clipped += clipped
            if self.pcm.sample_bytes:
                integers = scratch.rows(frames, channels * self.pcm.sample_bytes, "uint8")
                nonfinite, clipped = float_to_wav_bytes(chunk, integers.reshape(-1), self.pcm.sample_bytes)
            else:
                integers = scratch.rows(frames, channels, self.pcm.dtype)
                nonfinite, clipped = float_to_pcm(chunk, integers, self.pcm.bits)
            self.output_nonfinite += nonfinite
            self.clipped += clipped
            return integers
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
                 chunk_frames: int = CHUNK_FRAMES, levelling: Levelling | None = None,
                 encoding: Encoding | None = None) -> FileResult:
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
    `encoding` sets the encoder's bitrate, quality or FLAC level (kemra.delivery), and the
    channel count the input is converted to before the chain (kemra.channels), and the dither of
    an integer output (`Encoding(dither="tpdf")`; kemra.audio.dither).
    """
    source, target = Path(source), Path(target)
    levelling = levelling if levelling is not None else Levelling()
    out = output_format(target)
    if subtype is not None:  # a bad --subtype is refused before anything is read
        output_subtype(out, subtype, None, str(target))
    encoding = encoding if encoding is not None else Encoding()
    if encoding.dither not in DITHERS:
        raise ValueError(f"dither must be one of {', '.join(DITHERS)}, not {encoding.dither!r}")
    if encoding and (problem := encoding.problem(out)) is not None:
        raise AudioError(f"{target}: {problem}")
    if no_clobber and os.path.lexists(target):
        return skip_existing(source, target)
    check_not_input(source, target)

    gain_db = 0.0
    landing: Landing | None = None
    first_notes: list[str] | None = None
    measured: Levels | None = None
    passes = 2 if levelling.normalises else 1
    replay: _Replay | None = None
    counted = _Passes()
    if levelling.normalises:
        if _keeps_output(specs, levelling):
            measured, run, replay = _measuring_pass_kept(source, target, encoding, out, specs, block_size, workers,
                                                         levelling, stop, chunk_frames,
                                                         _pass_progress(progress, 0, passes))
            counted.replayed = replay.usable
        else:
            measured, run = _measuring_pass(source, encoding, out, specs, block_size, workers, levelling, stop,
                                            chunk_frames, _pass_progress(progress, 0, passes))
        counted.chain += 1
        try:
            gain_db, note = normalisation_gain(measured, levelling)
            loud_gain = limited_loudness_gain(measured, levelling)
        except GainRefused as exc:
            raise AudioError(f"{source}: {exc}") from None
        if note is not None:
            run.result.notes.append(f"{source}: {note}")
        first_notes = run.result.notes
        if loud_gain is not None:
            # The peak cap would bind: the loudness gain, with a true-peak limiter holding the peaks.
            assert levelling.normalize_lufs is not None and levelling.true_peak_limit is not None
            # For MP3, the first try's output already shows how far the encoder will raise the true
            # peak (the loudest held burst is held as hard at any gain that lands): the tries after
            # it then run under the ceiling that leaves room for it.
            predicting = out.codec == "MPEG_LAYER_III" and replay is not None
            landing = _land(source, encoding, out, specs, block_size, workers, levelling, stop, chunk_frames,
                            loud_gain, levelling.normalize_lufs, levelling.true_peak_limit, measured.true_peak_dbtp,
                            replay, counted, measured.integrated_lufs, passes=1 if predicting else None)
            if predicting:
                assert replay is not None
                landing = _room_for_the_encoder(source, encoding, out, specs, block_size, workers, levelling, stop,
                                                chunk_frames, landing, measured, replay, counted)
                if landing.unsettled:
                    landing = _land(source, encoding, out, specs, block_size, workers, levelling, stop, chunk_frames,
                                    landing.gain_db, levelling.normalize_lufs, landing.ceiling_dbtp,
                                    measured.true_peak_dbtp, replay, counted, measured.integrated_lufs,
                                    landing.deficits)

    # Every pass writes a temporary file of its own; only the last, once it is complete and
    # checked, replaces the target. A pass that fails (a disk that fills up) or is stopped leaves
    # the target as it was, never an earlier pass's file that missed what was asked.
    written: AudioWriter | None = None

    def write(landing: Landing | None, gain_db: float) -> FileResult:
        nonlocal written
        if written is not None:  # replaced: the space it takes may be needed for the next
            written.abort()
            written = None
        kept = replay if replay is not None and replay.usable and (
            landing is None or replay.reaches(landing.ceiling_dbtp)) else None
        counted.written += 1
        counted.chain += kept is None
        result, written = _write_pass(source, target, specs, encoding, out, subtype, block_size, workers, levelling,
                                      stop, chunk_frames, _pass_progress(progress, passes - 1, passes), landing,
                                      gain_db, first_notes, kept)
        return result

    def decode() -> Levels:
        assert written is not None
        counted.decoded += 1
        return _decoded_levels(written.temporary, target)

    try:
        result = write(landing, gain_db)
        lossy = result.subtype in LOSSY_SUBTYPES and (levelling.normalize_lufs is not None
                                                      or levelling.true_peak_limit is not None)
        if lossy:
            # The encoder changes the level: check what a player decodes, and correct the gain
            # (and the limiter's ceiling) from it.
            aim = levelling.normalize_lufs  # what the encoder is fed
            ceiling = landing.ceiling_dbtp if landing is not None else levelling.true_peak_limit
            for _ in range(_ENCODE_ROUNDS):
                decoded = decode()
                loud_miss, peak_miss = landing_miss(decoded, levelling)
                # A loudness the ceiling holds down is not chased again; its peaks still are.
                chase = aim is not None and (landing is None or landing.missed is None)
                if not (peak_miss or (loud_miss and chase)) or decoded.integrated_lufs is None:
                    break
                short = levelling.normalize_lufs - decoded.integrated_lufs if chase else 0.0  # type: ignore[operator]
                over = 0.0
                if peak_miss and levelling.true_peak_limit is not None:
                    over = decoded.true_peak_dbtp - levelling.true_peak_limit + _ENCODER_MARGIN_DB
                if aim is not None and ceiling is not None and (landing is not None or peak_miss):
                    # Loudness under a ceiling: land again, aiming where the encoder's change lands it.
                    aim, ceiling = aim + short, ceiling - over
                    start = landing.gain_db if landing is not None else gain_db
                    landing = _land(source, encoding, out, specs, block_size, workers, levelling, stop, chunk_frames,
                                    start + short, aim, ceiling, _peak(measured), replay, counted,
                                    measured.integrated_lufs if measured is not None else None,
                                    landing.deficits if landing is not None else ())
                else:
                    gain_db += short - over
                result = write(landing, gain_db)
            else:
                decoded = decode()
        assert written is not None
        written.land()
        written = None
    finally:
        if written is not None:
            written.abort()
        if replay is not None:
            replay.close()
    if counted.tries or counted.decoded:  # a landing: said, since it can take several passes
        result.passes = counted.text(target)
    why = landing.missed if landing is not None else None
    if lossy:
        loud_miss, peak_miss = landing_miss(decoded, levelling)
        if peak_miss or (loud_miss and why is None):
            why = "the encoder changes the level by more than the gain and ceiling could correct"
        if why is not None:
            result.notes.append(f"{target}: decoded, it measures {_levels_text(decoded)}, not "
                                f"{_target_text(levelling)}: {why}")
    elif why is not None and landing is not None:
        result.notes.append(f"{target}: reached {_levels_text(landing.levels)}, not {_target_text(levelling)}: {why}")
    if result.limiter is None and landing is not None:
        result.limiter = landing.report()
    return result


def _peak(levels: Levels | None) -> float:
    return levels.true_peak_dbtp if levels is not None else -math.inf


# Encoding rounds after the first; the margin a corrected ceiling keeps below the encoder's overshoot.
_ENCODE_ROUNDS = 3
_ENCODER_MARGIN_DB = 0.05


# Before the first MP3 is encoded: the encoder low-passes at about 17 kHz (at 44.1 and 48 kHz), and
# a low-pass rings where a limiter has held broadband bursts at the ceiling; that ringing is most
# of what raises such a file's true peak once encoded. The landed output through a low-pass like it
# predicts it, so that the landing can make room under the ceiling before the one encoding.
_MP3_LOWPASS_HZ = 17000.0
_LOWPASS_TAPS = 255


def _lowpassed_peak(recording: Recording, rate: int, chunk_frames: int, stop: threading.Event | None) -> float:
    """The true peak (dBTP) of `recording` through a linear-phase low-pass at _MP3_LOWPASS_HZ."""
    cutoff = _MP3_LOWPASS_HZ / rate
    offsets = np.arange(_LOWPASS_TAPS) - (_LOWPASS_TAPS - 1) / 2
    taps = 2.0 * cutoff * np.sinc(2.0 * cutoff * offsets) * np.kaiser(_LOWPASS_TAPS, 8.0)
    meter = Meter(rate, recording.channels)
    history = np.zeros((_LOWPASS_TAPS - 1, recording.channels))
    spectra: dict[int, np.ndarray] = {}
    for chunk in recording.chunks(max(1, min(chunk_frames, _MAX_CHUNK))):
        if stop is not None and stop.is_set():
            break
        block = np.concatenate([history, chunk.astype(np.float64)])
        size = 1 << (len(block) - 1).bit_length()
        if size not in spectra:
            spectra[size] = np.fft.rfft(taps, size)[:, np.newaxis]
        filtered = np.fft.irfft(np.fft.rfft(block, size, axis=0) * spectra[size], size, axis=0)
        meter.add(filtered[_LOWPASS_TAPS - 1:len(block)].astype(np.float32))
        history = block[-(_LOWPASS_TAPS - 1):]
    return meter.levels().true_peak_dbtp


# Predicted only where the limiter holds peaks down by more than this: a lightly limited file's
# encoded peaks stay within a tenth of a dB or so of the ceiling.
_PREDICT_ABOVE_DB = 6.0


def _room_for_the_encoder(source: Path, encoding: Encoding, out: OutputFormat, specs: Sequence[dict[str, Any]],
                          block_size: int, workers: int, levelling: Levelling, stop: threading.Event | None,
                          chunk_frames: int, landing: Landing, measured: Levels, replay: _Replay,
                          counted: _Passes) -> Landing:
    """The landing to encode as MP3: when the output of `landing` (landed, or its first try),
    low-passed as the encoder will, peaks above the limit, a landing under a ceiling that much
    lower (starting from the losses the first measured), so that the first encoding usually
    lands. The decoded check stays the judge; a prediction that would cost the loudness is not
    taken (`landing` is returned, to be settled by the caller)."""
    limit = levelling.true_peak_limit
    if (limit is None or levelling.normalize_lufs is None or (landing.missed is not None and not landing.unsettled)
            or landing.peak_reduction_db <= _PREDICT_ABOVE_DB or replay.played.sample_rate < 44100
            or replay.landed is None or replay.landed_as != (landing.gain_db, landing.ceiling_dbtp)):
        return landing
    counted.predicted += 1
    peak = _lowpassed_peak(replay.landed, replay.played.sample_rate, chunk_frames, stop)
    if peak <= limit:
        return landing
    lower = landing.ceiling_dbtp - (peak - limit + _ENCODER_MARGIN_DB)
    again = _land(source, encoding, out, specs, block_size, workers, levelling, stop, chunk_frames, landing.gain_db,
                  levelling.normalize_lufs, lower, measured.true_peak_dbtp, replay, counted, measured.integrated_lufs,
                  landing.deficits)
    return again if again.missed is None else landing


def _levels_text(levels: Levels) -> str:
    loudness = "no measurable loudness" if levels.integrated_lufs is None else f"{levels.integrated_lufs:.2f} LUFS"
    return f"{loudness} with a true peak of {levels.true_peak_dbtp:.2f} dBTP"


def _target_text(levelling: Levelling) -> str:
    parts = []
    if levelling.normalize_lufs is not None:
        parts.append(f"{levelling.normalize_lufs:g} LUFS")
    if levelling.true_peak_limit is not None:
        parts.append(f"at most {levelling.true_peak_limit:g} dBTP")
    return " and ".join(parts)


def _decoded_levels(path: Path, target: Path) -> Levels:
    """The levels of the written file at `path` (a pass's temporary file) as a player decodes it,
    read as `kemra analyze` reads `target` once it is there; errors name `target`."""

    try:
        with decoder_messages_held("MP3" if looks_mpeg(target) else ""):
            return measure_file(path)
    except AnalyzeError as exc:
        raise AudioError(str(exc).replace(str(path), str(target))) from None


def _land(source: Path, encoding: Encoding, out: OutputFormat, specs: Sequence[dict[str, Any]], block_size: int,
          workers: int, levelling: Levelling, stop: threading.Event | None, chunk_frames: int, gain_db: float,
          target_lufs: float, ceiling_dbtp: float, peak_before_dbtp: float, replay: _Replay | None = None,
          counted: _Passes | None = None, loudness_before: float | None = None,
          known: Sequence[tuple[float, float]] = (), passes: int | None = None) -> Landing:
    """Finds the gain that, followed by a true-peak limiter at `ceiling_dbtp`, lands the chain's
    output on `target_lufs`: a measuring pass per try (kemra.levelling.land_loudness), over the
    chain's kept output when `replay` holds it."""
    kept = replay if replay is not None and replay.reaches(ceiling_dbtp) else None

    def measure(gain: float) -> Levels:
        if counted is not None:
            counted.tries += 1
            counted.chain += kept is None
        if kept is not None:
            return kept.levels(gain, ceiling_dbtp, stop, chunk_frames)
        return _measuring_pass(source, encoding, out, [*specs, *limiter_specs(gain, ceiling_dbtp)], block_size,
                               workers, levelling, stop, chunk_frames, None)[0]

    if passes is None:
        return land_loudness(measure, gain_db, target_lufs, ceiling_dbtp, peak_before_dbtp, loudness_before, known)
    return land_loudness(measure, gain_db, target_lufs, ceiling_dbtp, peak_before_dbtp, loudness_before, known,
                         passes)


def _measuring_pass(source: Path, encoding: Encoding, out: OutputFormat, specs: Sequence[dict[str, Any]],
                    block_size: int, workers: int, levelling: Levelling, stop: threading.Event | None,
                    chunk_frames: int, progress: Callable[[float, float], None] | None) -> tuple[Levels, _ChainRun]:
    """Runs the chain over the input without writing anything: the output's levels, and the run
    (for its notes)."""
    with _open(source, encoding, out)[0] as reader:
        if reader.sample_rate < MIN_SAMPLE_RATE:
            raise AudioError(f"{source}: {reader.sample_rate} Hz is too low to measure levels for normalising "
                             f"(at least {MIN_SAMPLE_RATE} Hz)")
        meter = Meter(reader.sample_rate, reader.channels)
        run = _ChainRun(source, reader, specs, block_size, workers, levelling, stop, chunk_frames, progress)
        for processed in run.output():
            meter.add(processed)
    return meter.levels(), run


def _write_pass(source: Path, target: Path, specs: Sequence[dict[str, Any]], encoding: Encoding, out: OutputFormat,
                subtype: str | None, block_size: int, workers: int, levelling: Levelling,
                stop: threading.Event | None, chunk_frames: int, progress: Callable[[float, float], None] | None,
                landing: Landing | None, gain_db: float, first_notes: list[str] | None,
                replay: _Replay | None = None) -> tuple[FileResult, AudioWriter]:
    """A pass that writes `target`: the chain, then the final gain (or, with `landing`, the
    gain and the true-peak limiter inside the chain), with the level meters of the report.
    With `replay`, the chain's output kept by the first pass stands in for the chain. The file
    is left finished and checked under its temporary name: the caller lands it (or drops it)."""
    if landing is not None:
        specs = [*specs, *limiter_specs(landing.gain_db, landing.ceiling_dbtp)]
    opened, rate_note = _open(source, encoding, out) if replay is None else (replay.played, replay.rate_note)
    writer: AudioWriter | None = None
    try:
        with opened as reader:
            meters = (Meter(reader.sample_rate, reader.channels), Meter(reader.sample_rate, reader.channels)) \
                if levelling.meter and reader.sample_rate >= MIN_SAMPLE_RATE else None
            unmeasured = levelling.meter and meters is None
            run: _ChainRun | _ReplayRun
            if replay is None:
                run = _ChainRun(source, cast(AudioReader, reader), specs, block_size, workers, levelling, stop,
                                chunk_frames, progress, meters[0].add if meters is not None else None)
            else:
                run = replay.run(landing, stop, chunk_frames, progress)
            result = run.result
            result.target = target
            after_chain = 0.0 if landing is not None else gain_db
            if first_notes is not None:
                result.notes = list(first_notes)
                result.gain_db = landing.gain_db if landing is not None else gain_db
                result.limiter = landing.report() if landing is not None else None
            if rate_note is not None:
                result.notes.append(rate_note)
            if unmeasured:
                result.notes.append(f"{source}: {reader.sample_rate} Hz is too low to measure levels "
                                    f"(at least {MIN_SAMPLE_RATE} Hz); it is left out of the report")
            result.subtype = output_subtype(out, subtype, reader.subtype, str(target))
            stats = _Stats(result.subtype, pcm_writing(out, result.subtype))
            try:
                encoder = encoding.settings(out, reader.sample_rate, reader.channels)
            except ValueError as exc:
                raise AudioError(f"{target}: {exc}") from None
            writer = AudioWriter(target, reader.sample_rate, reader.channels, out, result.subtype, reader.tags(),
                                 encoder=encoder, dither=encoding.dither, dither_seed=encoding.dither_seed)
            stats.dithering = writer.dithering
            for processed in run.output():
                chunk = apply_gain(processed, after_chain)
                data = stats.prepare_output(chunk, run.buffers.integers)
                if meters is not None:
                    meters[1].add(chunk)  # as written: cleaned in place
                writer.write(data)
            writer.finish()
            result.frames = reader.frames_read
            result.tail_frames = run.tail_frames
            if (reader.claimed_frames is None and not reader.frames_estimated and reader.frames
                    and reader.frames_read < reader.frames):
                result.claimed_frames = reader.frames  # the decoder ran out before the length the file states
    except BaseException:
        if writer is not None:
            writer.abort()
        raise
    if reader.decoder_complaints:
        result.notes.append(f"{source}: damaged MPEG data: the decoder skipped what it could not read "
                            f"({count_text(reader.decoder_complaints, 'complaint')} held back)")
    result.input_nan, result.input_inf = run.input_nan, run.input_inf
    result.output_nonfinite, result.clipped = stats.output_nonfinite, stats.clipped
    assert writer is not None
    result.dropped_tags = writer.dropped_tags
    if meters is not None:
        result.input_levels, result.output_levels = meters[0].levels(), meters[1].levels()
        if replay is not None:
            result.input_levels = replay.input_levels
    return result, writer


def _open(source: Path, encoding: Encoding, out: OutputFormat) -> tuple[AudioReader, str | None]:
    """The input as the chain takes it: converted to the asked channel count, then to the asked
    rate (or to one Opus has), then shifted in pitch and tempo, after the edits of its length and
    ends; with the note saying why when the rate changes unasked."""
    reader = edited(open_reader(source), encoding.edits, str(source))
    reader, note = resampled(remixed(reader, encoding.channels, str(source), encoding.remix),
                             encoding.rate, encoding.rate_quality, out.codec, str(source))
    return stretched(reader, encoding.semitones, encoding.tempo, str(source), CHUNK_FRAMES), note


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
        self.result.notes += [f"{source}: {line}" for line in stereo_effect_warnings(specs, reader.channels)]
        self.frames_done = 0  # input frames through the chain
        self.chain: Chain | None = None
        try:
            # The chain watches `stop` itself, so that a long chunk (or building a long chain)
            # ends as soon as it is set, in whichever thread runs it. A run without effects (a
            # conversion) builds none: its chunks go to the output as they were read.
            if specs:
                self.chain = Chain(prepared(specs, reader.sample_rate), reader.sample_rate, reader.channels,
                                   block_size=block_size, workers=workers, stop=stop)
        except Stopped:
            raise self._interrupted() from None
        except MemoryError as exc:
            # The core's own words say which effect and key asked for how much.
            detail = f" ({str(exc).splitlines()[0]})" if str(exc) else ""
            raise AudioError(f"{source}: not enough memory to process this file with this chain{detail}") from None
        except (RuntimeError, ValueError, TypeError) as exc:
            raise AudioError(f"{source}: {str(exc).splitlines()[0]}") from None
        self.input_nan = self.input_inf = 0
        self.tail_frames = 0
        self.beyond: Callable[[np.ndarray], None] | None = None  # see _last()
        self.beyond_frames = 0
        # Held until output() ends: the chunks it yields live in them, and so does their
        # caller's conversion of each chunk for writing.
        self.buffers = _ChunkBuffers.take(reader.channels)

    def _process(self, chunk: np.ndarray, out: _Buffer | None = None) -> np.ndarray:
        if self.chain is None:  # nothing to run: what a chain of 0 dB gain gives, bit for bit
            return chunk
        try:
            if out is None:
                return self.chain.process(chunk)
            return self.chain.process(chunk, out=out.rows(len(chunk) + self.chain.pending_frames))
        except Stopped:
            raise self._interrupted() from None
        except (RuntimeError, MemoryError) as exc:
            raise AudioError(f"{self.source}: {str(exc).splitlines()[0] or type(exc).__name__}") from None

    def _last(self) -> Iterator[np.ndarray]:
        """The frames the chain still holds. With `beyond`, `beyond_frames` of silence go in
        first, and what the chain gives for them past the end of the output goes to `beyond`:
        effects that look ahead, run later over this output, then see what they would have seen
        at the end of this chain."""
        if self.beyond is None or not self.beyond_frames:
            yield self._flush()
            return
        own = self.chain.pending_frames if self.chain is not None else 0
        more = self._process(np.zeros((self.beyond_frames, self.reader.channels), dtype=np.float32))
        rest = np.concatenate([more, self._flush()])
        yield rest[:own]
        self.beyond(rest[own:])

    def _flush(self) -> np.ndarray:
        if self.chain is None:
            return np.zeros((0, self.reader.channels), dtype=np.float32)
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
        try:
            yield from self._output()
        finally:
            self.buffers.give_back()

    def _output(self) -> Iterator[np.ndarray]:
        reader, levelling, buffers = self.reader, self.levelling, self.buffers
        stats = _Stats("FLOAT")  # for its count of non-finite input samples
        size = max(1, min(self.chunk_frames, _MAX_CHUNK))
        emitted = 0
        # Each chunk is passed on before the next is read, so two buffers serve the whole input.
        # The same size every time, from the start of the file (CHUNK_FRAMES unless the caller
        # chose one): how a decoder's reads are cut may change what it decodes. The chain looks at
        # `stop` inside a chunk, so a slow chain needs no smaller chunks to stop promptly.
        while True:
            self._check_stop()
            chunk = reader.read(size, out=buffers.read.rows(size), scratch=buffers.integers)
            if not len(chunk):
                break
            if not reader.integer_samples:  # converted integers are always finite
                stats.look_at_input(chunk)
            if self.look is not None:
                self.look(chunk)
            processed = self._process(chunk, buffers.out)
            self.frames_done = reader.frames_read
            emitted += len(processed)
            yield processed
            if self.progress is not None:
                self.progress(reader.frames_read / reader.sample_rate, reader.frames / reader.sample_rate)
        self.input_nan, self.input_inf = stats.input_nan, stats.input_inf
        if not levelling.has_tail:
            yield from self._last()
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
        for last in self._last():
            yield from split(last)


# --- the chain's output kept for the passes after the first ----------------------------------------

@dataclass
class _Passes:
    """The passes over the audio of one normalising run, for the line that reports them."""

    replayed: bool = False  # the chain ran once, and the later passes read its kept output
    chain: int = 0  # passes that ran the chain
    tries: int = 0  # landing tries through the gain and the true-peak limiter
    predicted: int = 0  # passes predicting an MP3 encoder's true peak
    written: int = 0
    decoded: int = 0

    def text(self, target: Path) -> str:
        def times(n: int) -> str:
            return "once" if n == 1 else f"{n} times"

        total = 1 + self.tries + self.predicted + self.written + self.decoded  # the first pass measures
        parts = [f"the chain ran {times(self.chain)}"]
        if self.tries:
            parts.append(f"{self.tries} {'try' if self.tries == 1 else 'tries'} through the true-peak limiter")
        if self.predicted:
            parts.append(f"the encoder's peaks predicted {times(self.predicted)}")
        parts.append(f"written {times(self.written)}")
        if self.decoded:
            parts.append(f"decoded {times(self.decoded)} to check")
        return f"{target}: landed in {total} passes over the audio ({', '.join(parts)})"


def _keeps_output(specs: Sequence[dict[str, Any]], levelling: Levelling) -> bool:
    """Whether the first pass keeps the chain's output for the later passes. Not with an
    automatic tail (it ends where the final output goes quiet) and not with a type that decides
    once per block (whose last block would fall elsewhere once more silence follows it)."""

    per_block = {name for name, effect in EFFECTS.items() if effect.per_block}
    return levelling.normalises and not levelling.tail_auto and not any(
        isinstance(spec, dict) and spec.get("type") in per_block for spec in specs)


class _Played:
    """What the first pass found out about the input, standing in for its reader afterwards."""

    def __init__(self, reader: AudioReader) -> None:
        self.sample_rate, self.channels, self.subtype = reader.sample_rate, reader.channels, reader.subtype
        self.frames, self.frames_read, self.claimed_frames = reader.frames, reader.frames_read, reader.claimed_frames
        self.frames_estimated = reader.frames_estimated
        self._tags = reader.tags()
        self.decoder_complaints = 0

    def tags(self) -> dict[str, str]:
        return dict(self._tags)

    def __enter__(self) -> _Played:
        return self

    def __exit__(self, *exc: object) -> None:
        pass


class _Replay:
    """The chain's output from the first pass (kemra.recording), with what that pass found out,
    so that the passes after it read the output instead of running the chain again: a landing
    try runs only the gain and the true-peak limiter over it, and the write pass writes the last
    try's output as it was kept (or the recorded output through the final gain).

    Every frame written is the one the chain with the gain and limiter appended would give: the
    recording goes on for `beyond_frames` past the input's end (the chain fed silence), which is
    what the limiter looks ahead into at the end inside one chain."""

    def __init__(self, source: Path, recording: Recording, played: _Played, rate_note: str | None, own_frames: int,
                 beyond_frames: int, run: _ChainRun, input_levels: Levels | None, block_size: int,
                 workers: int, folder: str) -> None:
        self.source, self.recording, self.played, self.rate_note = source, recording, played, rate_note
        self.own_frames, self.beyond_frames, self.input_levels = own_frames, beyond_frames, input_levels
        self.input_nan, self.input_inf, self.tail_frames = run.input_nan, run.input_inf, run.tail_frames
        self.block_size, self.workers = block_size, workers
        self.folder = folder  # where the recordings are made
        self.landed: Recording | None = None  # the last landing try's output
        self.landed_as: tuple[float, float] | None = None  # its gain and ceiling

    @property
    def usable(self) -> bool:
        return self.recording.usable

    def reaches(self, ceiling_dbtp: float) -> bool:
        """Whether the recording goes far enough past the end for a limiter at this ceiling."""
        chain = Chain(limiter_specs(0.0, ceiling_dbtp), self.played.sample_rate, self.played.channels)
        return self.usable and chain.latency <= self.beyond_frames

    def close(self) -> None:
        self.recording.close()
        if self.landed is not None:
            self.landed.close()

    def _interrupted(self, done: int) -> Interrupted:
        return Interrupted(self.source, done, self.played.frames, self.played.sample_rate)

    def through(self, after: Sequence[dict[str, Any]], stop: threading.Event | None, chunk_frames: int,
                progress: Callable[[float, float], None] | None,
                recording: Recording | None = None) -> Iterator[np.ndarray]:
        """The output frames: `recording` (the chain's by default) through the effects `after`
        (none: as it was kept)."""
        recording = recording if recording is not None else self.recording
        rate, channels = self.played.sample_rate, self.played.channels
        size = max(1, min(chunk_frames, _MAX_CHUNK))
        own, emitted, read = self.own_frames, 0, 0
        try:
            chain = Chain(list(after), rate, channels, block_size=self.block_size, workers=self.workers,
                          stop=stop) if after else None
            limit = None if chain is not None else own
            for chunk in recording.chunks(size, limit=limit):
                if stop is not None and stop.is_set():
                    raise self._interrupted(min(read, own))
                read += len(chunk)
                processed = chain.process(chunk) if chain is not None else chunk
                take = min(len(processed), own - emitted)
                if take > 0:
                    emitted += take
                    yield processed[:take]
                if progress is not None:
                    progress(min(read, own) / rate, own / rate)
            if chain is not None:
                rest = chain.flush()[:own - emitted]
                emitted += len(rest)
                yield rest
        except Stopped:
            raise self._interrupted(min(read, own)) from None
        except (RuntimeError, MemoryError) as exc:
            raise AudioError(f"{self.source}: {str(exc).splitlines()[0] or type(exc).__name__}") from None
        except OSError as exc:
            raise AudioError(f"{self.source}: cannot read the kept output of the chain: {exc}") from None
        if emitted != own:
            raise AudioError(f"{self.source}: the kept output of the chain holds {emitted} of {own} frames")

    def levels(self, gain_db: float, ceiling_dbtp: float, stop: threading.Event | None, chunk_frames: int) -> Levels:
        """A landing try: the levels of the recording through the gain and the limiter; the
        output is kept too, for the write pass when this try is the one chosen."""
        meter = Meter(self.played.sample_rate, self.played.channels)
        landed = Recording(self.played.channels, self.folder)
        try:
            for chunk in self.through(limiter_specs(gain_db, ceiling_dbtp), stop, chunk_frames, None):
                meter.add(chunk)
                landed.add(chunk)
        except BaseException:
            landed.close()
            raise
        if self.landed is not None:
            self.landed.close()
        self.landed, self.landed_as = (landed, (gain_db, ceiling_dbtp)) if landed.usable else (None, None)
        return meter.levels()

    def run(self, landing: Landing | None, stop: threading.Event | None, chunk_frames: int,
            progress: Callable[[float, float], None] | None) -> _ReplayRun:
        """The write pass's stand-in for a _ChainRun: the output of the chain (for a plain final
        gain) or of the chain, gain and limiter of `landing`."""
        if landing is None:
            frames = self.through([], stop, chunk_frames, progress)
        elif self.landed is not None and self.landed_as == (landing.gain_db, landing.ceiling_dbtp):
            frames = self.through([], stop, chunk_frames, progress, self.landed)
        else:
            frames = self.through(limiter_specs(landing.gain_db, landing.ceiling_dbtp), stop, chunk_frames, progress)
        return _ReplayRun(self, frames)


class _ReplayRun:
    """The parts of a _ChainRun that the write pass uses, over a _Replay's frames."""

    def __init__(self, replay: _Replay, frames: Iterator[np.ndarray]) -> None:
        played = replay.played
        self.result = FileResult(replay.source, Path(), played.sample_rate, played.channels,
                                 claimed_frames=played.claimed_frames)
        self.tail_frames = replay.tail_frames
        self.input_nan, self.input_inf = replay.input_nan, replay.input_inf
        self.buffers = _ChunkBuffers.take(played.channels)
        self._frames = frames

    def output(self) -> Iterator[np.ndarray]:
        try:
            yield from self._frames
        finally:
            self.buffers.give_back()


def _measuring_pass_kept(source: Path, target: Path, encoding: Encoding, out: OutputFormat,
                         specs: Sequence[dict[str, Any]], block_size: int, workers: int, levelling: Levelling,
                         stop: threading.Event | None, chunk_frames: int,
                         progress: Callable[[float, float], None] | None) -> tuple[Levels, _ChainRun, _Replay]:
    """The first pass, keeping the chain's output (beside the target) for the passes after it,
    and measuring the input when the report needs it, since no later pass reads it."""
    folder = os.path.dirname(os.path.realpath(target))
    recording = Recording(0, folder)
    try:
        opened, rate_note = _open(source, encoding, out)
        with opened as reader:
            if reader.sample_rate < MIN_SAMPLE_RATE:
                raise AudioError(f"{source}: {reader.sample_rate} Hz is too low to measure levels for normalising "
                                 f"(at least {MIN_SAMPLE_RATE} Hz)")
            recording.channels = reader.channels
            meter = Meter(reader.sample_rate, reader.channels)
            input_meter = Meter(reader.sample_rate, reader.channels) if levelling.meter else None
            run = _ChainRun(source, reader, specs, block_size, workers, levelling, stop, chunk_frames, progress,
                            input_meter.add if input_meter is not None else None)
            if levelling.normalize_lufs is not None and levelling.true_peak_limit is not None:
                # Room past the end for a limiter at any ceiling; its look-ahead does not depend on it.
                run.beyond = recording.add
                run.beyond_frames = Chain(limiter_specs(0.0, levelling.true_peak_limit), reader.sample_rate,
                                          reader.channels).latency
            own = 0
            for processed in run.output():
                meter.add(processed)
                recording.add(processed)
                own += len(processed)
            played = _Played(reader)
        played.decoder_complaints = reader.decoder_complaints
    except BaseException:
        recording.close()
        raise
    replay = _Replay(source, recording, played, rate_note, own, run.beyond_frames, run,
                     input_meter.levels() if input_meter is not None else None, block_size, workers, folder)
    return meter.levels(), run, replay
