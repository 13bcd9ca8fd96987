# SPDX-License-Identifier: BSD-3-Clause
"""Augmenting folders: `kemra augment IN OUT --recipe r.json --copies K`.

Every audio file of IN gets K augmented copies in OUT, under its own relative path with the
copy's number added (`speech/a.wav` -> `speech/a_0.wav`, `speech/a_1.wav`, ...), and one line per
copy in a JSON-lines manifest saying what was applied. A copy's seed comes from the input's
relative path and the copy's number alone, so a file gets the same copies whatever else the folder
holds, in whatever order or on whichever machine it is done. The run is planned and checked by
the folder runs' own planner (`kemra.folders.plan_copies`) before anything is written, and the
copies are named only as they are made. Files are written as the file layer writes them (a
temporary name, renamed when complete). A run on this machine takes `jobs` files at a time on
threads; with a Dask scheduler, every input file is one task on the cluster.
"""

from __future__ import annotations

# Imported where used: Dask is the optional cluster extra, loaded only for a cluster run.

import contextlib
import functools
import hashlib
import json
import os
import queue
import sys
import tempfile
import threading
from array import array
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, TextIO

import numpy as np

from .._release import __version__
from ..audio.decoded import open_reader
from ..audio.io import (
    FLOAT_SUBTYPES,
    LOSSY_SUBTYPES,
    AudioError,
    AudioWriter,
    output_format,
    output_subtype,
)
from ..runs.batch import ClusterError, connect
from ..runs.files import FileResult
from ..runs.folders import Copies, copy_name, plan_copies
from ..runs.progress import ProgressBar, count_text
from .recipe import Node, from_dict
from .steps import RecipeError

__all__ = ["Job", "Outcome", "plan_jobs", "copy_seed", "copy_name", "augment_file", "run_jobs", "finish_workers",
           "run_cluster", "Manifest", "with_absolute_folders", "MANIFEST", "MAX_CLIP_SAMPLES"]

MANIFEST = "manifest.jsonl"


# The most samples (frames x channels) a clip may hold: 128 MiB as float32, e.g. 5.8 minutes of
# 48 kHz stereo or 35 minutes of 16 kHz mono. A job holds its clip and the few copies of it that
# the recipe's steps make while one copy is drawn and applied (see docs/augment.md).
MAX_CLIP_SAMPLES = 1 << 25


@dataclass
class Job:
    """One input file and where its copies go: copy k is named copy_name(target, k, extension),
    only when it is made."""

    source: str  # path of the input
    relative: str  # its path under IN, with "/" between folders: what seeds its copies
    target: str  # its path under OUT, which its copies' names are made from
    copies: int
    extension: str | None = None  # the copies' extension, when not the input's

    @property
    def outputs(self) -> Copies:
        """The paths of the copies, in the copies' order."""
        return Copies(self.target, self.copies, self.extension)

    def relative_output(self, copy: int) -> str:
        """Copy `copy`'s path under OUT, with "/" between folders: what the manifest names."""
        return copy_name(self.relative, copy, self.extension)


@dataclass
class Outcome:
    job: Job
    # Manifest lines of the copies written, when they are not handed on as they are made (a
    # cluster's task returns them), and the warnings about them.
    lines: list[dict[str, Any]] = field(default_factory=list)
    warnings: list[str] = field(default_factory=list)
    written: int = 0  # copies written
    error: str | None = None
    interrupted: bool = False  # stopped on request before its last copy


def copy_seed(relative: str, copy: int) -> int:
    """The seed of copy `copy` of the input at `relative` (a path under IN, "/" between folders)."""
    digest = hashlib.sha256(f"{relative}\0{copy}".encode("utf-8", "surrogateescape")).digest()
    return int.from_bytes(digest[:8], "little") >> 1


def plan_jobs(source: str | Path, target_dir: str | Path, copies: int, *, recursive: bool = False,
              extension: str | None = None, manifest: str | Path | None = None) -> tuple[list[Job], str]:
    """The jobs of a run over a file or a folder, in name order, and what the walk left out ("").

    The plan is the folder runs' own (`kemra.folders.plan_copies`): a copy that would replace an
    input, lead out of `target_dir`, or be the copy of two inputs, and a `manifest` that would
    replace an input or a copy, refuse the run before anything is written."""
    others = [] if manifest is None else [(manifest, "the manifest")]
    plan = plan_copies(source, target_dir, copies, recursive=recursive, extension=extension, others=others)
    target_root = Path(target_dir)
    jobs = [Job(str(path), Path(target).relative_to(target_root).as_posix(), str(target), copies, extension)
            for path, target in plan.pairs]
    return jobs, plan.skipped_text()


def with_absolute_folders(data: Any, base: str | Path) -> Any:
    """A recipe's dict with every "folder" resolved against `base`, for workers elsewhere."""
    if isinstance(data, list):
        return [with_absolute_folders(item, base) for item in data]
    if not isinstance(data, dict):
        return data
    out = {}
    for key, value in data.items():
        if key == "folder" and isinstance(value, str):
            value = os.path.abspath(os.path.join(base, value))
        elif key == "folder" and isinstance(value, dict) and isinstance(value.get("choice"), list):
            value = {"choice": [os.path.abspath(os.path.join(base, v)) if isinstance(v, str) else v
                                for v in value["choice"]]}
        else:
            value = with_absolute_folders(value, base)
        out[key] = value
    return out


def _writable(audio: np.ndarray, subtype: str) -> tuple[np.ndarray, int]:
    """What to write for `audio` in `subtype`, and how many samples were clipped to full scale."""
    if subtype in FLOAT_SUBTYPES:
        return audio, 0
    data = np.nan_to_num(audio, nan=0.0, posinf=1.0, neginf=-1.0)
    if subtype in LOSSY_SUBTYPES:
        return data, 0
    beyond = int(np.count_nonzero((data < -1.0) | (data > 1.0)))
    return (np.clip(data, -1.0, 1.0) if beyond else data), beyond


def read_clip(path: str) -> tuple[np.ndarray, int, str]:
    """(samples, sample rate, sample format) of the input at `path`, read whole. A clip of more
    than MAX_CLIP_SAMPLES is refused from its header before it is read (and, should the header
    say less than the file holds, as soon as reading passes the bound)."""
    with open_reader(path) as reader:
        rate, channels, subtype = reader.sample_rate, reader.channels, reader.subtype

        def refused(frames: int) -> AudioError:
            return AudioError(f"{path}: {frames * channels} samples ({frames} frames of {channels} channel"
                              f"{'' if channels == 1 else 's'}), more than the {MAX_CLIP_SAMPLES} a clip may hold "
                              "(cut it into shorter clips)")

        limit = MAX_CLIP_SAMPLES // max(1, channels)
        if reader.frames > limit:
            raise refused(reader.frames)
        audio = np.empty((max(0, reader.frames), channels), dtype=np.float32)
        got = 0
        while got < len(audio):
            chunk = reader.read(min(1 << 16, len(audio) - got), out=audio[got:])
            if not len(chunk):
                break
            got += len(chunk)
        audio = audio[:got]
        pieces = [audio]
        while len(chunk := reader.read(1 << 16)):  # more than the header said
            got += len(chunk)
            if got > limit:
                raise refused(got)
            pieces.append(chunk.copy())
    return (audio if len(pieces) == 1 else np.concatenate(pieces)), rate, subtype


def augment_file(job: Job, recipe: Node, subtype: str | None = None, *, stop: threading.Event | None = None,
                 emit: Callable[[dict[str, Any], list[str]], None] | None = None,
                 writing: threading.Lock | None = None, outcome: Outcome | None = None) -> Outcome:
    """Reads one input and writes its copies, one after another; a failure is the outcome's
    one-line error. Each copy's manifest line and warnings go to `emit` once the copy is
    complete under its name (else into the outcome).

    When `stop` is set, no copy is begun and the one being made is dropped unwritten. A copy is
    written, renamed and handed on while holding `writing`, and only when `stop` is not set by
    then: whoever sets `stop` and then takes `writing` once knows that no copy will appear
    after it, without waiting for the copy being made."""
    outcome = outcome if outcome is not None else Outcome(job)
    writing = writing if writing is not None else threading.Lock()
    try:
        audio, rate, source_subtype = read_clip(job.source)
        channels = audio.shape[1]
        for copy, target in enumerate(job.outputs):
            if stop is not None and stop.is_set():
                outcome.interrupted = True
                break
            seed = copy_seed(job.relative, copy)
            out, record = recipe(audio, rate, seed=seed, return_parameters=True)
            fmt = output_format(target)
            chosen = output_subtype(fmt, subtype, source_subtype, target)
            data, clipped = _writable(out, chosen)
            line: dict[str, Any] = {"source": job.relative, "output": job.relative_output(copy), "copy": copy,
                                    "seed": seed, "recipe_seed": record["recipe_seed"], "sample_rate": rate,
                                    "frames": len(out), "steps": record["steps"]}
            if clipped:
                line["clipped"] = clipped
            # Worded as `kemra process` words them for a file it writes.
            warnings = FileResult(Path(job.source), Path(target), clipped=clipped).warnings()
            with writing:
                if stop is not None and stop.is_set():
                    outcome.interrupted = True
                    break
                writer = AudioWriter(Path(target), rate, channels, fmt, chosen)
                try:
                    writer.write(data)
                    writer.commit()
                except BaseException:
                    writer.abort()
                    raise
                outcome.written += 1
                if emit is not None:
                    emit(line, warnings)
                else:
                    outcome.lines.append(line)
                    outcome.warnings += warnings
    except (AudioError, RecipeError) as exc:
        outcome.error = str(exc) if str(exc).startswith(job.source) else f"{job.source}: {exc}"
    except MemoryError:
        outcome.error = f"{job.source}: not enough memory to augment this clip with this recipe"
    except (RuntimeError, ValueError) as exc:
        outcome.error = f"{job.source}: {type(exc).__name__}: {str(exc).splitlines()[0] if str(exc) else ''}"
    return outcome


def run_jobs(jobs: Sequence[Job], recipe: Node, *, jobs_at_once: int = 1, subtype: str | None = None,
             on_outcome: Callable[[Outcome], None] | None = None, stop: threading.Event | None = None,
             emit: Callable[[Job, dict[str, Any], list[str]], None] | None = None) -> list[Outcome]:
    """Runs the jobs here, `jobs_at_once` files at a time; returns the outcomes of the files
    begun, in the jobs' order. `emit(job, line, warnings)` receives each copy as it is complete,
    from the job's thread; `on_outcome` each finished file's outcome, from this thread.

    When `stop` is set (a signal handler sets it), this returns within a fraction of a second:
    no file or copy is begun any more, the copies being made are dropped unwritten, and the
    copies complete by then are all that will ever be written and handed to `emit` (their
    outcomes count them). The threads are daemons, left to finish the computation under way
    and drop it, so that the process can end by os._exit without waiting for them; a caller
    that goes on, or ends the interpreter the ordinary way, calls `finish_workers`. Without a handler,
    Ctrl-C does the same and raises KeyboardInterrupt with the outcomes as its argument."""
    stop = stop if stop is not None else threading.Event()
    begun: dict[int, Outcome] = {}
    finished: queue.Queue[int] = queue.Queue()
    order = iter(range(len(jobs)))
    taking = threading.Lock()
    locks = [threading.Lock() for _ in range(max(1, min(jobs_at_once, len(jobs))))]

    def worker(writing: threading.Lock) -> None:
        while not stop.is_set():
            with taking:
                index = next(order, None)
                if index is None or stop.is_set():
                    return
                outcome = begun[index] = Outcome(jobs[index])
            handed = None if emit is None else functools.partial(emit, jobs[index])
            try:
                augment_file(jobs[index], recipe, subtype, stop=stop, emit=handed, writing=writing, outcome=outcome)
            except Exception as exc:  # one file's unforeseen failure must not stop the others
                outcome.error = f"{jobs[index].source}: {type(exc).__name__}: {exc}"
            finally:
                finished.put(index)

    threads = [threading.Thread(target=worker, args=(lock,), name=f"kemra-augment-{n}", daemon=True)
               for n, lock in enumerate(locks)]
    for thread in threads:
        thread.start()
    _WORKERS.extend(threads)
    reported = 0
    try:
        while reported < len(jobs) and not stop.is_set():
            try:
                index = finished.get(timeout=0.1)
            except queue.Empty:
                if not any(thread.is_alive() for thread in threads) and finished.empty():
                    break
                continue
            reported += 1
            if on_outcome is not None and not begun[index].interrupted:
                on_outcome(begun[index])
    except KeyboardInterrupt:
        _settle(stop, locks)
        raise KeyboardInterrupt([begun[i] for i in sorted(begun)]) from None
    if stop.is_set():
        _settle(stop, locks)
        while not finished.empty():  # files that ended before the stop, not yet shown
            index = finished.get_nowait()
            if on_outcome is not None and not begun[index].interrupted:
                on_outcome(begun[index])
    else:
        for thread in threads:
            thread.join()
    return [begun[i] for i in sorted(begun)]


# The threads of run_jobs, which may outlive it after a stop while they finish the computation
# under way. A process that ends by os._exit need not wait for them; one that finalises the
# interpreter must (`finish_workers`), as a daemon thread ended inside the core aborts it.
_WORKERS: list[threading.Thread] = []


def finish_workers() -> None:
    """Waits for the threads of earlier runs to end (within a copy's computation after a stop)."""
    while _WORKERS:
        _WORKERS.pop().join()


def _settle(stop: threading.Event, locks: Sequence[threading.Lock]) -> None:
    """Sets `stop`, then waits for each copy being written to be complete: none comes after."""
    stop.set()
    with taking_all(locks):
        pass


@contextlib.contextmanager
def taking_all(locks: Sequence[threading.Lock]) -> Iterator[None]:
    with contextlib.ExitStack() as stack:
        for lock in locks:
            stack.enter_context(lock)
        yield


class Manifest:
    """The manifest of a run: one JSON line per copy written, sorted by input and copy, put in
    place whole (written under a temporary name, then renamed) by `write`.

    Lines are kept as they come in an unnamed temporary file beside the manifest, with 12 bytes
    of memory a copy to find them, so that a long run holds no record of its copies in memory,
    and `write` can be called at any point to list exactly the copies complete so far."""

    def __init__(self, path: str | Path, jobs: Sequence[Job]) -> None:
        self.path = Path(path)
        self.jobs = jobs
        self._index = {job.relative: i for i, job in enumerate(jobs)}
        self._offsets: list[array[int] | None] = [None] * len(jobs)
        self._lengths: list[array[int] | None] = [None] * len(jobs)
        self._lock = threading.Lock()
        self.count = 0
        try:
            self._spool = tempfile.TemporaryFile(dir=self.path.parent)
        except OSError as exc:
            raise AudioError(f"{self.path}: cannot write the manifest: {exc.strerror or exc}") from None

    def add(self, job: Job, line: dict[str, Any]) -> None:
        """Keeps a copy's line; the copies of one job come in their order."""
        text = (json.dumps(line) + "\n").encode("utf-8", "surrogateescape")
        index = self._index[job.relative]
        with self._lock:
            offset = self._spool.seek(0, os.SEEK_END)
            self._spool.write(text)
            if self._offsets[index] is None:
                self._offsets[index], self._lengths[index] = array("Q"), array("I")
            self._offsets[index].append(offset)  # type: ignore[union-attr]
            self._lengths[index].append(len(text))  # type: ignore[union-attr]
            self.count += 1

    def write(self) -> int:
        """Puts the manifest of the copies kept so far in place; returns their count."""
        order = sorted((i for i, offsets in enumerate(self._offsets) if offsets),
                       key=lambda i: self.jobs[i].relative)
        temporary = self.path.with_name(f".{self.path.name}.{os.getpid()}.part")
        try:
            with self._lock, open(temporary, "wb") as out:
                self._spool.flush()
                for i in order:
                    for offset, length in zip(self._offsets[i], self._lengths[i]):  # type: ignore[arg-type]
                        out.write(os.pread(self._spool.fileno(), length, offset))
                out.flush()
                os.fsync(out.fileno())
            os.replace(temporary, self.path)
        except OSError as exc:
            with contextlib.suppress(OSError):
                temporary.unlink()
            raise AudioError(f"{self.path}: cannot write the manifest: {exc.strerror or exc}") from None
        return self.count

    def close(self) -> None:
        self._spool.close()


# ---------------------------------------------------------------------------------------------
# On a Dask cluster


@functools.lru_cache(maxsize=8)
def _recipe_of(text: str) -> Node:
    # One recipe per worker and recipe, so that the impulse responses and noises it reads are
    # read once per worker, not once per task.
    return from_dict(json.loads(text))


def _task(job: Job, recipe_text: str, subtype: str | None) -> Outcome:
    return augment_file(job, _recipe_of(recipe_text), subtype)


def fingerprint(recipe_text: str) -> str:
    """A digest of what the recipe makes of a fixed signal, with the package version: two
    processes with equal fingerprints augment the same way, bit for bit."""

    recipe = _recipe_of(recipe_text)
    signal = np.random.default_rng(15).uniform(-0.5, 0.5, (16000, 2)).astype(np.float32)
    digest = hashlib.sha256()
    for seed in range(4):
        try:
            digest.update(np.ascontiguousarray(recipe(signal, 16000, seed=seed)).tobytes())
        except RecipeError as exc:
            return f"cannot run the recipe: {exc}"
    return f"kemra {__version__}, recipe output {digest.hexdigest()[:16]}"


def run_cluster(jobs: Sequence[Job], recipe: Node, scheduler: str, *, subtype: str | None = None,
                on_outcome: Callable[[Outcome], None] | None = None, stream: TextIO | None = None) -> list[Outcome]:
    """Runs the jobs on the Dask cluster at `scheduler`, one task per input file; the paths must
    be the same on the workers (a shared file system). Raises ClusterError when the cluster
    cannot run them, KeyboardInterrupt (with the outcomes so far) on Ctrl-C."""

    client = connect(scheduler, stream if stream is not None else sys.stderr)
    from distributed import as_completed

    text = json.dumps(recipe.to_dict(), sort_keys=True)
    outcomes: dict[int, Outcome] = {}
    futures: list[Any] = []
    try:
        try:
            client.wait_for_workers(1, timeout=10.0)
        except TimeoutError:
            raise ClusterError(f"the scheduler at {scheduler} has no workers (none joined within 10 s)") from None
        here = fingerprint(text)
        for address, theirs in sorted(client.run(fingerprint, text).items()):
            if theirs != here:
                raise ClusterError(f"worker {address} augments differently ({theirs}; here: {here}); install the "
                                   "same kemra-core and packages on every worker, with the recipe's folders")
        futures = client.map(_task, list(jobs), recipe_text=text, subtype=subtype, pure=False, retries=2)
        index_of = {future.key: index for index, future in enumerate(futures)}
        for future in as_completed(futures):  # type: ignore[no-untyped-call, unused-ignore]
            index = index_of[future.key]
            try:
                outcome = future.result()
            except Exception as exc:
                outcome = Outcome(jobs[index], error=f"{jobs[index].source}: {type(exc).__name__}: {exc}")
            outcomes[index] = outcome
            if on_outcome is not None:
                on_outcome(outcome)
    except KeyboardInterrupt:
        with contextlib.suppress(Exception):
            client.cancel([f for f in futures if not f.done()], force=True)  # type: ignore[no-untyped-call, unused-ignore]
        raise KeyboardInterrupt([outcomes[i] for i in sorted(outcomes)]) from None
    finally:
        with contextlib.suppress(Exception):
            client.close()  # type: ignore[no-untyped-call, unused-ignore]
    return [outcomes[i] for i in range(len(jobs))]


def summary(outcomes: Sequence[Outcome], seconds: float, total: int, written: int | None = None) -> str:
    """The run's line; `written` (the manifest's count) when not the outcomes' sum."""
    written = sum(o.written for o in outcomes) if written is None else written
    failed = sum(o.error is not None for o in outcomes)
    copies = "1 copy" if written == 1 else f"{written} copies"
    text = f"kemra: {copies} of {count_text(total, 'input file')} written in {seconds:.1f} s"
    return text + (f"; {count_text(failed, 'file')} failed" if failed else "")


def progress_bar(total: int, stream: TextIO) -> tuple[ProgressBar, Callable[[Outcome], None],
                                                      Callable[[list[str]], None]]:
    """A bar counting input files; the callback that shows each outcome's error and warnings
    above it and advances it; and one that shows warnings above it from any thread."""
    bar = ProgressBar(total, stream)
    lock = threading.Lock()

    def warn(lines: list[str]) -> None:
        with lock:
            for line in lines:
                bar.note(f"kemra: warning: {line}")

    def shown(outcome: Outcome) -> None:
        with lock:
            if outcome.error is not None:
                bar.note(f"kemra: error: {outcome.error}")
            for line in outcome.warnings:
                bar.note(f"kemra: warning: {line}")
            bar.advance(outcome.error is not None)

    return bar, shown, warn
