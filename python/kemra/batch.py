"""Processing many files on a Dask cluster, one task per file.

Each task runs the file layer's per-file function (`kemra.files.process_file`) on a worker, so a
file processed on a cluster holds the same samples in the same format as after a local run, and
is written the same way (a temporary name in the target's folder, renamed when complete). A file
whose processing fails is reported by name and the others go on; a file whose worker dies is run
again on another worker by the scheduler, and the temporary files of killed attempts are removed
once the batch is over.

Paths must mean the same file on every worker (a shared file system). With fsspec installed, a
source or target may also be a URL of any fsspec file system (`s3://...`, `memory://...`): the
worker copies the source to a local temporary file, processes it there, and uploads the result
under a temporary name that is renamed on the target file system.

Dask is imported only when a client is given: `process_files(pairs, specs)` without one runs
the same per-file step in this process.
"""

from __future__ import annotations

import contextlib
import functools
import hashlib
import os
import shutil
import sys
import tempfile
import time
import uuid
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Literal, TextIO

from . import files
from .audio_io import AudioError, is_audio_file, output_format, output_subtype

__all__ = ["FileOutcome", "BatchInterrupted", "ClusterError", "process_files", "folder_pairs",
           "check_workers", "summary_text", "run_cli"]

Status = Literal["processed", "skipped", "failed"]


@dataclass
class FileOutcome:
    """What became of one file of a batch."""

    source: str
    target: str
    status: Status
    error: str | None = None  # one line naming the file, when status is "failed"
    warnings: list[str] = field(default_factory=list)  # lines to show the user, naming the file
    result: files.FileResult | None = None  # what the file layer returned, when processed
    worker: str | None = None  # address of the worker that produced this outcome

    @property
    def seconds(self) -> float:
        return self.result.seconds if self.result is not None else 0.0


class BatchInterrupted(KeyboardInterrupt):
    """Ctrl-C during a batch: the tasks not yet finished were cancelled.

    `outcomes` holds the files finished before the interruption, in completion order.
    """

    def __init__(self, outcomes: list[FileOutcome], total: int) -> None:
        super().__init__(f"{len(outcomes)} of {total} files finished before the interruption")
        self.outcomes = outcomes
        self.total = total


class ClusterError(Exception):
    """The cluster cannot run this batch (no workers, a worker whose core differs, ...)."""


# ---------------------------------------------------------------------------------------------
# Locations: plain paths, or URLs of an fsspec file system


def _is_url(location: str) -> bool:
    return "://" in location


def _remote(location: str) -> tuple[Any, str] | None:
    """(file system, path) for a URL of a non-local fsspec file system; None for a local path."""
    if not _is_url(location):
        return None
    try:
        from fsspec.core import url_to_fs  # type: ignore[import-untyped, unused-ignore]
        from fsspec.implementations.local import LocalFileSystem  # type: ignore[import-untyped, unused-ignore]
    except ImportError:
        raise AudioError(f"{location}: URLs need fsspec (pip install 'kemra-core[cluster]')") from None
    try:
        fs, path = url_to_fs(location)
    except (ImportError, ValueError) as exc:  # an unknown protocol, or its package missing
        raise AudioError(f"{location}: {str(exc).splitlines()[0]}") from None
    if isinstance(fs, LocalFileSystem):
        return None
    return fs, path


def _local(location: str) -> str:
    """The local path behind a plain path or a file:// URL."""
    return location.removeprefix("file://") if _is_url(location) else location


def _name(location: str) -> str:
    return location.rstrip("/").rsplit("/", 1)[-1]


def _join(folder: str, name: str) -> str:
    return f"{folder.rstrip('/')}/{name}" if _is_url(folder) else os.path.join(folder, name)


def _exists(location: str) -> bool:
    remote = _remote(location)
    if remote is None:
        return os.path.lexists(_local(location))
    fs, path = remote
    return bool(fs.exists(path))


def _split_folder(location: str) -> tuple[str, str]:
    """(folder, name) of a path or URL."""
    if _is_url(location):
        folder, _, name = location.rstrip("/").rpartition("/")
        return folder, name
    folder, name = os.path.split(os.path.abspath(location))
    return folder, name


def _is_temporary_of(entry: str, names: set[str]) -> bool:
    """Whether `entry` is a temporary file of one of `names`, in the file layer's naming
    (".NAME.kemra-<12 hex digits>.part"), which the staging of URL targets follows too."""
    if not (entry.startswith(".") and entry.endswith(".part")):
        return False
    name, _, tag = entry[1:-len(".part")].rpartition(".kemra-")
    return name in names and len(tag) == 12 and all(c in "0123456789abcdef" for c in tag)


def sweep_temporaries(folder: str, names: Sequence[str]) -> int:
    """Removes the temporary files that killed attempts at writing `names` left in `folder`.

    Run once a batch is over, when no attempt of it is still writing (a worker that dies
    mid-write leaves its temporary behind; the retry elsewhere writes under another name).
    Returns how many were removed.
    """
    wanted = set(names)
    remote = _remote(folder)
    removed = 0
    if remote is None:
        with contextlib.suppress(OSError):
            for entry in os.listdir(_local(folder)):
                if _is_temporary_of(entry, wanted):
                    with contextlib.suppress(FileNotFoundError):
                        os.unlink(os.path.join(_local(folder), entry))
                        removed += 1
        return removed
    fs, path = remote
    with contextlib.suppress(OSError):
        for entry in fs.ls(path, detail=False):
            if _is_temporary_of(_name(entry), wanted):
                with contextlib.suppress(FileNotFoundError):
                    fs.rm(entry)
                    removed += 1
    return removed


def _permanent(exc: OSError) -> bool:
    """OS errors that another attempt would meet again; others (a dropped connection) are retried."""
    return isinstance(exc, (FileNotFoundError, PermissionError, IsADirectoryError, NotADirectoryError))


@contextlib.contextmanager
def _staged_source(source: str, scratch: Callable[[], str]) -> Iterator[str]:
    remote = _remote(source)
    if remote is None:
        yield _local(source)
        return
    fs, path = remote
    local = os.path.join(scratch(), "in", _name(source))
    os.makedirs(os.path.dirname(local))
    try:
        with fs.open(path, "rb") as src, open(local, "wb") as dst:
            shutil.copyfileobj(src, dst, 1 << 20)
    except OSError as exc:
        if _permanent(exc):
            raise AudioError(f"{source}: cannot read: {exc.strerror or exc}") from None
        raise
    yield local


@contextlib.contextmanager
def _staged_target(target: str, scratch: Callable[[], str]) -> Iterator[str]:
    remote = _remote(target)
    if remote is None:
        yield _local(target)
        return
    fs, path = remote
    local = os.path.join(scratch(), "out", _name(target))
    yield local
    parent = path.rpartition("/")[0]
    temporary = "/".join(filter(None, [parent, f".{_name(target)}.kemra-{uuid.uuid4().hex[:12]}.part"]))
    try:
        if parent:
            fs.makedirs(parent, exist_ok=True)
        with open(local, "rb") as src, fs.open(temporary, "wb") as dst:
            shutil.copyfileobj(src, dst, 1 << 20)
        fs.mv(temporary, path)
    except BaseException as exc:
        with contextlib.suppress(Exception):
            if fs.exists(temporary):
                fs.rm(temporary)
        if isinstance(exc, OSError) and _permanent(exc):
            raise AudioError(f"{target}: cannot write: {exc.strerror or exc}") from None
        raise


# ---------------------------------------------------------------------------------------------
# One file: the task a worker runs


def _worker_address() -> str | None:
    distributed = sys.modules.get("distributed")
    if distributed is None:
        return None
    try:
        return str(distributed.get_worker().address)
    except ValueError:  # not inside a worker
        return None


def _warnings(result: files.FileResult) -> list[str]:
    """What a local run would print about a processed file."""
    return [f"kemra: warning: {line}" for line in result.warnings()]


def process_one(source: str, target: str, specs: Sequence[dict[str, Any]], *, block_size: int = 2048,
                workers: int = 1, subtype: str | None = None, no_clobber: bool = False) -> FileOutcome:
    """Processes one file (the task each worker runs).

    A failure that another attempt would meet again (an unreadable file, a bad value) becomes a
    "failed" outcome; anything else (a dropped connection to a remote file system) is raised, so
    that the scheduler retries the task.
    """
    worker = _worker_address()
    local_source = local_target = ""

    def named(text: str) -> str:
        # Messages about a staged file name its URL, not the scratch copy.
        if local_source and local_source != source:
            text = text.replace(local_source, source)
        if local_target and local_target != target:
            text = text.replace(local_target, target)
        return text

    try:
        if no_clobber and _exists(target):
            return FileOutcome(source, target, "skipped", worker=worker)
        with contextlib.ExitStack() as stack:
            folder: list[str] = []

            def scratch() -> str:  # a local folder for the copies of URL sources and targets
                if not folder:
                    folder.append(stack.enter_context(tempfile.TemporaryDirectory(prefix="kemra-batch-")))
                return folder[0]

            local_source = stack.enter_context(_staged_source(source, scratch))
            local_target = stack.enter_context(_staged_target(target, scratch))
            result = files.process_file(local_source, local_target, specs, block_size=block_size,
                                        workers=workers, subtype=subtype)
    except AudioError as exc:
        return FileOutcome(source, target, "failed", error=named(str(exc)), worker=worker)
    return FileOutcome(source, target, "processed", warnings=[named(w) for w in _warnings(result)],
                       result=result, worker=worker)


# ---------------------------------------------------------------------------------------------
# Many files


def _fingerprint(specs: Sequence[dict[str, Any]]) -> str:
    """A digest of the core's output for this chain over a fixed signal, and the package version.

    Two processes with equal fingerprints compute this chain the same way, bit for bit.
    """
    import numpy as np

    import _kemra_core

    from . import __version__

    signal = np.random.default_rng(15).uniform(-1.0, 1.0, (4096, 2)).astype(np.float32)
    out = _kemra_core.process_pipeline(signal, 48000, list(specs))
    return f"kemra {__version__}, core output {hashlib.sha256(out.tobytes()).hexdigest()[:16]}"


def check_workers(client: Any, specs: Sequence[dict[str, Any]], wait_seconds: float = 10.0) -> None:
    """Refuses a cluster without workers, or with a worker whose kemra computes this chain differently."""
    try:
        client.wait_for_workers(1, timeout=wait_seconds)
    except TimeoutError:
        raise ClusterError(f"the scheduler at {client.scheduler.address} has no workers "
                           f"(none joined within {wait_seconds:.0f} s)") from None
    here = _fingerprint(specs)
    try:
        there = client.run(_fingerprint, list(specs))
    except ImportError as exc:
        raise ClusterError(f"a worker cannot import kemra ({exc}); install kemra-core on every worker") from None
    for address, theirs in sorted(there.items()):
        if theirs != here:
            raise ClusterError(f"worker {address} computes this chain differently ({theirs}; here: {here}); "
                               "install the same kemra-core on every worker")


def _failure(source: str, target: str, exc: BaseException) -> FileOutcome:
    if type(exc).__name__ == "KilledWorker":
        error = f"{source}: every worker that tried this file died while processing it; giving up"
    else:
        reason = str(exc).splitlines()[0] if str(exc) else ""
        error = f"{source}: {type(exc).__name__}" + (f": {reason}" if reason else "")
    return FileOutcome(source, target, "failed", error=error)


# Seconds between fetches of finished files' outcomes from the workers (progress moves in such steps).
FETCH_INTERVAL = 0.2


def process_files(pairs: Iterable[tuple[str | os.PathLike[str], str | os.PathLike[str]]],
                  specs: Sequence[dict[str, Any]], client: Any = None, *, block_size: int = 2048,
                  workers: int = 1, subtype: str | None = None, no_clobber: bool = False, retries: int = 2,
                  on_outcome: Callable[[FileOutcome], None] | None = None) -> list[FileOutcome]:
    """Processes each (source, target) pair; returns one outcome per pair, in the pairs' order.

    With a `dask.distributed.Client`, every pair is one task on the cluster; a task that raises
    (rather than failing its file) is retried `retries` times, and one whose worker dies is
    rescheduled by the scheduler. Without a client, the pairs run one after another here.
    `on_outcome` is called with each outcome as it arrives (progress). Ctrl-C cancels the tasks
    not yet finished and raises `BatchInterrupted` carrying the outcomes so far.
    """
    jobs = [(os.fspath(s), os.fspath(t)) for s, t in pairs]
    if client is not None:
        # Workers run elsewhere, with another working directory.
        jobs = [(s if _is_url(s) else os.path.abspath(s), t if _is_url(t) else os.path.abspath(t)) for s, t in jobs]
    outcomes: dict[int, FileOutcome] = {}

    def arrived(index: int, outcome: FileOutcome) -> None:
        outcomes[index] = outcome
        if on_outcome is not None:
            on_outcome(outcome)

    if client is None:
        try:
            for index, (source, target) in enumerate(jobs):
                try:
                    outcome = process_one(source, target, specs, block_size=block_size, workers=workers,
                                          subtype=subtype, no_clobber=no_clobber)
                except Exception as exc:  # one file's unforeseen failure must not stop the others
                    outcome = _failure(source, target, exc)
                arrived(index, outcome)
        except KeyboardInterrupt:
            raise BatchInterrupted(list(outcomes.values()), len(jobs)) from None
        for folder, names in _by_folder(jobs).items():
            sweep_temporaries(folder, names)
        return [outcomes[i] for i in range(len(jobs))]

    from distributed import as_completed

    check_workers(client, specs)
    # Options go through partial: client.map keeps `workers` and `retries` for itself.
    task = functools.partial(process_one, specs=list(specs), block_size=block_size, workers=workers,
                             subtype=subtype, no_clobber=no_clobber)
    futures = client.map(task, [s for s, _ in jobs], [t for _, t in jobs], pure=False, retries=retries)
    index_of = {future.key: index for index, future in enumerate(futures)}
    finished: Any = as_completed(futures)  # type: ignore[no-untyped-call, unused-ignore]
    fetched_at = 0.0
    try:
        while not finished.is_empty():
            done = finished.next_batch(block=True)
            # Outcomes are fetched from the workers at most every FETCH_INTERVAL seconds: one round
            # trip per worker for all the files finished meanwhile. Fetching each file's outcome
            # on its own cost the client and the workers more than the scheduling itself.
            pause = FETCH_INTERVAL - (time.monotonic() - fetched_at)
            if pause > 0 and len(done) + len(outcomes) < len(jobs):
                time.sleep(pause)
                done += finished.next_batch(block=False)
            fetched_at = time.monotonic()
            results = {f.key: f for f in done if f.status == "finished"}
            # (A result that became an error meanwhile comes back as None, and is handled below.)
            kept = client.gather(results, errors="skip") if results else {}
            for future in done:
                index = index_of[future.key]
                source, target = jobs[index]
                if kept.get(future.key) is not None:
                    outcome = kept[future.key]
                elif future.status not in ("error", "cancelled"):
                    # Its result was lost with its worker before it could be fetched: the
                    # scheduler runs the file again, and its outcome comes with a later batch.
                    finished.add(future)
                    continue
                else:
                    problem = future.exception() if future.status == "error" else None
                    outcome = _failure(source, target, problem) if problem is not None else \
                        FileOutcome(source, target, "failed", error=f"{source}: the task was cancelled")
                future.release()
                arrived(index, outcome)
    except KeyboardInterrupt:
        client.cancel([f for f in futures if not f.done()], force=True)
        # Files that finished since the last fetch are done: report them as such.
        unseen = {f.key: f for i, f in enumerate(futures) if i not in outcomes and f.status == "finished"}
        try:
            for key, value in (client.gather(unseen, errors="skip") if unseen else {}).items():
                if value is not None:
                    arrived(index_of[key], value)
        except (Exception, KeyboardInterrupt):  # best effort; a second Ctrl-C skips it
            pass
        raise BatchInterrupted(list(outcomes.values()), len(jobs)) from None
    except BaseException:
        client.cancel(futures, force=True)
        raise
    # One listing per target folder, on a worker (the folder may be visible only there).
    folders = _by_folder(jobs)
    client.gather(client.map(sweep_temporaries, list(folders), list(folders.values()), pure=False),
                  errors="skip")
    return [outcomes[i] for i in range(len(jobs))]


def _by_folder(jobs: Sequence[tuple[str, str]]) -> dict[str, list[str]]:
    folders: dict[str, list[str]] = {}
    for _, target in jobs:
        folder, name = _split_folder(target)
        folders.setdefault(folder, []).append(name)
    return folders


def folder_pairs(source_dir: str, target_dir: str) -> list[tuple[str, str]]:
    """(source, target) for every audio file of a folder (a path or a URL), sorted by name."""
    remote = _remote(source_dir)
    if remote is None:
        folder = Path(_local(source_dir))
        if not folder.is_dir():
            raise AudioError(f"{source_dir}: " + ("not a folder" if folder.exists() else "no such folder"))
        names = sorted(p.name for p in folder.iterdir() if is_audio_file(p))
    else:
        fs, path = remote
        try:
            entries = fs.ls(path, detail=True)
        except FileNotFoundError:
            raise AudioError(f"{source_dir}: no such folder") from None
        names = []
        for entry in entries:
            name = _name(entry["name"])
            if entry.get("type") != "file" or name.startswith("."):
                continue
            try:
                output_format(name)  # a known audio extension
            except AudioError:
                continue
            names.append(name)
        names.sort()
    return [(_join(source_dir, name), _join(target_dir, name)) for name in names]


def summary_text(outcomes: Sequence[FileOutcome], wall_seconds: float) -> str:
    """The summary a local folder run prints, with the files skipped as already there."""
    results = [o.result if o.result is not None else
               files.FileResult(Path(o.source), Path(o.target), error=o.error,
                                skipped="the output exists" if o.status == "skipped" else None)
               for o in outcomes]
    plan = files.FolderPlan([(Path(o.source), Path(o.target)) for o in outcomes])
    return files.BatchSummary(results, wall_seconds, plan).text()


# ---------------------------------------------------------------------------------------------
# The command line: kemra process INDIR OUTDIR --scheduler ADDRESS


def _unprotected(address: str) -> bool:
    """A plain-TCP scheduler address that is not on this machine."""
    if not address.startswith("tcp://"):
        return False
    host = address.removeprefix("tcp://").rsplit(":", 1)[0].strip("[]")
    return host not in ("localhost", "::1") and not host.startswith("127.")


# How long to keep trying to reach the scheduler (Dask retries a refused connection until then).
CONNECT_TIMEOUT = "10s"


def run_cli(source: str, target: str, specs: Sequence[dict[str, Any]], scheduler: str, *,
            block_size: int = 2048, workers: int = 1, subtype: str | None = None, no_clobber: bool = False,
            stream: TextIO | None = None) -> int:
    """`kemra process INDIR OUTDIR --scheduler ADDRESS`; returns the exit status."""
    stream = stream if stream is not None else sys.stderr

    def error(message: str) -> int:
        print(f"kemra: error: {message}", file=stream)
        return 1

    try:
        pairs = folder_pairs(source, target)
        if not pairs:
            return error(f"{source}: no audio files to process")
        if _remote(target) is None and os.path.exists(_local(target)) and not os.path.isdir(_local(target)):
            return error(f"{target}: is a file; with a folder IN, OUT must be a folder")
        if _is_url(source) == _is_url(target) and \
                os.path.abspath(_local(source)).rstrip("/") == os.path.abspath(_local(target)).rstrip("/"):
            return error(f"{target}: is IN itself; write into another folder")
        if subtype is not None:  # refuse a bad --subtype here rather than once per file on the workers
            for fmt, name in {output_format(t): t for _, t in reversed(pairs)}.items():
                output_subtype(fmt, subtype, None, name)
    except AudioError as exc:
        return error(str(exc))
    try:
        from distributed import Client
    except ImportError:
        return error("--scheduler needs Dask's distributed scheduler: pip install 'kemra-core[cluster]'")
    if _unprotected(scheduler):
        print(f"kemra: warning: {scheduler} is plain TCP: neither encrypted nor authenticated, so anyone who "
              "can reach the scheduler can run code on its workers; use tls:// on a network you do not trust",
              file=stream)
    try:
        client = Client(scheduler, timeout=CONNECT_TIMEOUT)  # type: ignore[no-untyped-call, unused-ignore]
    except (OSError, TimeoutError, ValueError) as exc:
        return error(f"cannot reach the scheduler at {scheduler}: {str(exc).splitlines()[0] if str(exc) else type(exc).__name__}")
    bar = files.ProgressBar(len(pairs), stream)

    def show(outcome: FileOutcome) -> None:
        if outcome.error is not None:
            bar.note(f"kemra: error: {outcome.error}")
        for line in outcome.warnings:
            bar.note(line)
        bar.advance(outcome.status == "failed")

    started = time.perf_counter()
    try:
        bar.draw()
        outcomes = process_files(pairs, specs, client, block_size=block_size, workers=workers, subtype=subtype,
                                 no_clobber=no_clobber, on_outcome=show)
    except BatchInterrupted as exc:
        bar.close()
        print(summary_text(exc.outcomes, time.perf_counter() - started), file=stream)
        print(f"kemra: interrupted: {exc.total - len(exc.outcomes)} of {exc.total} files not finished; "
              "their tasks were cancelled (a file already running on a worker is completed or not written at all)",
              file=stream)
        return 130
    except ClusterError as exc:
        bar.close()
        return error(str(exc))
    finally:
        client.close()  # type: ignore[no-untyped-call, unused-ignore]
    bar.close()
    print(summary_text(outcomes, time.perf_counter() - started), file=stream)
    return 1 if any(o.status == "failed" for o in outcomes) else 0
