"""Processing audio files and folders of them through a chain."""

from __future__ import annotations

import sys
import time
from collections.abc import Sequence
from concurrent.futures import ThreadPoolExecutor, as_completed
from dataclasses import dataclass
from pathlib import Path
from typing import Any, TextIO

import _kemra_core

from .audio_io import AudioError, output_format, output_subtype, read_audio, write_audio, is_audio_file

__all__ = ["FileResult", "BatchSummary", "process_file", "process_folder", "ProgressBar", "clip_warning"]


@dataclass
class FileResult:
    source: Path
    target: Path
    seconds: float = 0.0  # audio duration
    error: str | None = None
    clipped: int = 0


def process_file(source: str | Path, target: str | Path, specs: Sequence[dict[str, Any]], *,
                 block_size: int = 2048, workers: int = 1, subtype: str | None = None) -> FileResult:
    """Reads, processes and writes one file. Raises AudioError (one line naming the file) on failure."""
    source, target = Path(source), Path(target)
    fmt = output_format(target)
    if subtype is not None:  # a bad --subtype is refused before anything is read
        output_subtype(fmt, subtype, None, str(target))
    audio = read_audio(source)
    try:
        out = _kemra_core.process_pipeline(audio.samples, audio.sample_rate, list(specs),
                                           block_size=block_size, workers=workers)
    except MemoryError:
        raise AudioError(f"{source}: not enough memory to process this file with this chain") from None
    except (RuntimeError, ValueError) as exc:
        raise AudioError(f"{source}: {str(exc).splitlines()[0]}") from None
    chosen = output_subtype(fmt, subtype, audio.subtype, str(target))
    target.parent.mkdir(parents=True, exist_ok=True)
    clipped = write_audio(target, out, audio.sample_rate, fmt, chosen)
    return FileResult(source, target, audio.seconds, clipped=clipped)


def clip_warning(result: FileResult) -> str:
    return (f"kemra: warning: {result.target}: {result.clipped} samples beyond full scale were clipped "
            "(write a float format, e.g. --subtype FLOAT, to keep them)")


class ProgressBar:
    """A one-line bar on a terminal; silent when the stream is not a terminal."""

    def __init__(self, total: int, stream: TextIO | None = None, width: int = 30) -> None:
        self.total = total
        self.done = 0
        self.failed = 0
        self.stream = stream if stream is not None else sys.stderr
        self.width = width
        self.enabled = bool(getattr(self.stream, "isatty", lambda: False)()) and total > 0
        self.started = time.perf_counter()

    def advance(self, failed: bool) -> None:
        self.done += 1
        self.failed += int(failed)
        self.draw()

    def draw(self) -> None:
        if not self.enabled:
            return
        filled = self.width * self.done // self.total
        elapsed = time.perf_counter() - self.started
        failed = f", {self.failed} failed" if self.failed else ""
        self.stream.write(f"\r[{'#' * filled}{'.' * (self.width - filled)}] {self.done}/{self.total} files"
                          f"{failed} {elapsed:.1f}s")
        self.stream.flush()

    def note(self, line: str) -> None:
        """Prints a line above the bar without tearing it."""
        if self.enabled:
            self.stream.write("\r\033[K")
        self.stream.write(line + "\n")
        self.draw()

    def close(self) -> None:
        if self.enabled:
            self.stream.write("\n")
            self.stream.flush()


@dataclass
class BatchSummary:
    results: list[FileResult]
    wall_seconds: float

    @property
    def failed(self) -> list[FileResult]:
        return [r for r in self.results if r.error is not None]

    @property
    def audio_seconds(self) -> float:
        return sum(r.seconds for r in self.results if r.error is None)

    def text(self) -> str:
        ok = len(self.results) - len(self.failed)
        rtf = self.audio_seconds / self.wall_seconds if self.wall_seconds > 0 else float("inf")
        failed = f", {len(self.failed)} failed" if self.failed else ""
        return (f"{ok} of {len(self.results)} files processed{failed}; "
                f"{_duration(self.audio_seconds)} of audio in {self.wall_seconds:.2f} s wall time, "
                f"real-time factor {rtf:.1f}x")


def _duration(seconds: float) -> str:
    if seconds < 60:
        return f"{seconds:.1f} s"
    minutes, rest = divmod(seconds, 60)
    return f"{int(minutes)} min {rest:04.1f} s"


def process_folder(source_dir: str | Path, target_dir: str | Path, specs: Sequence[dict[str, Any]], *,
                   jobs: int = 1, block_size: int = 2048, workers: int = 1, subtype: str | None = None,
                   stream: TextIO | None = None) -> BatchSummary:
    """Processes every audio file of a folder, `jobs` files at a time.

    A file that fails is reported on `stream` (standard error by default) and counted; the
    others go on. The core
    releases the interpreter lock while it runs, and libsndfile while it reads and writes, so
    the threads overlap.
    """
    source_dir, target_dir = Path(source_dir), Path(target_dir)
    files = sorted(p for p in source_dir.iterdir() if is_audio_file(p))
    target_dir.mkdir(parents=True, exist_ok=True)
    bar = ProgressBar(len(files), stream)
    results: list[FileResult] = []
    started = time.perf_counter()

    def one(path: Path) -> FileResult:
        target = target_dir / path.name
        try:
            return process_file(path, target, specs, block_size=block_size, workers=workers, subtype=subtype)
        except AudioError as exc:
            return FileResult(path, target, error=str(exc))
        except Exception as exc:  # one file's unforeseen failure must not stop the others
            return FileResult(path, target, error=f"{path}: {type(exc).__name__}: {exc}")

    bar.draw()
    with ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        futures = [pool.submit(one, path) for path in files]
        try:
            for future in as_completed(futures):
                result = future.result()
                results.append(result)
                if result.error is not None:
                    bar.note(f"kemra: error: {result.error}")
                elif result.clipped:
                    bar.note(clip_warning(result))
                bar.advance(result.error is not None)
        except BaseException:
            # Ctrl-C: drop the files not started; those running finish (their writes are atomic).
            for future in futures:
                future.cancel()
            bar.close()
            raise
    bar.close()
    results.sort(key=lambda r: r.source.name)
    return BatchSummary(results, time.perf_counter() - started)
