# SPDX-License-Identifier: BSD-3-Clause
"""Processing many files on a Dask cluster, one task per file.

A cluster run takes the local run's folder plan (`kemra.files.plan_folder`; `plan_folder` here
walks URLs the same way) and each task runs the file layer's per-file step
(`kemra.files.process_pair`) on a worker with every option of the local run, so a file processed
on a cluster holds the same samples in the same format, with the same level readings, as after a
local run, and is written the same way (a temporary name in the target's folder, renamed when
complete). A file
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
import logging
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
from .audio_io import AudioError, is_audio_file, remove_if_stale
from .levelling import Levelling

__all__ = ["FileOutcome", "BatchInterrupted", "ClusterError", "SchedulerLost", "process_files", "plan_folder",
           "local_path", "check_workers", "summary_text", "run_plan", "sweep_temporaries"]

Status = Literal["processed", "skipped", "failed"]


@dataclass
class FileOutcome:
    """What became of one file of a batch."""

    source: str
    target: str
    status: Status
    error: str | None = None  # one line naming the file, when status is "failed"
    warnings: list[str] = field(default_factory=list)  # lines to show the user, naming the file
    result: files.FileResult | None = None  # what the file layer returned (None only for a lost task)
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


class SchedulerLost(ClusterError):
    """The connection to the scheduler went away mid-batch; `outcomes` holds the files finished before."""

    def __init__(self, message: str, outcomes: list[FileOutcome], total: int) -> None:
        super().__init__(message)
        self.outcomes = outcomes
        self.total = total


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


def _is_temporary_of(entry: str, names: set[str], tag: str = "") -> bool:
    """Whether `entry` is a temporary file of one of `names`, in the file layer's naming
    (".NAME.kemra-<12 hex digits>.part"), which the staging of URL targets follows too; with
    `tag`, only those whose digits start with it."""
    if not (entry.startswith(".") and entry.endswith(".part")):
        return False
    name, _, digits = entry[1:-len(".part")].rpartition(".kemra-")
    return name in names and len(digits) == 12 and all(c in "0123456789abcdef" for c in digits) \
        and digits.startswith(tag)


def sweep_temporaries(folder: str, names: Sequence[str], tag: str = "") -> int:
    """Removes the temporary files that killed attempts at writing `names` left in `folder`;
    returns how many.

    A worker that dies mid-write leaves its temporary behind (the retry elsewhere writes under
    another name). On a local or shared file system a live writer holds a lock on its temporary,
    so only unlocked ones are removed, whoever left them: another run writing into the same
    folder keeps its own. Remote file systems have no such lock: there only the temporaries
    of this batch (their names start with `tag`) are removed; with no tag, none.
    """
    wanted = set(names)
    remote = _remote(folder)
    removed = 0
    if remote is None:
        with contextlib.suppress(OSError):
            for entry in os.listdir(_local(folder)):
                if _is_temporary_of(entry, wanted) and remove_if_stale(os.path.join(_local(folder), entry)):
                    removed += 1
        return removed
    if not tag:
        return 0
    fs, path = remote
    with contextlib.suppress(OSError):
        for entry in fs.ls(path, detail=False):
            if _is_temporary_of(_name(entry), wanted, tag):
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
def _staged_target(target: str, scratch: Callable[[], str], tag: str) -> Iterator[str]:
    remote = _remote(target)
    if remote is None:
        yield _local(target)
        return
    fs, path = remote
    local = os.path.join(scratch(), "out", _name(target))
    yield local
    parent = path.rpartition("/")[0]
    digits = (tag + uuid.uuid4().hex)[:12]
    temporary = "/".join(filter(None, [parent, f".{_name(target)}.kemra-{digits}.part"]))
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


def process_one(source: str, target: str, specs: Sequence[dict[str, Any]], *, block_size: int = 2048,
                workers: int = 1, subtype: str | None = None, no_clobber: bool = False,
                levelling: Levelling | None = None, shared_with: str | None = None, inside: str | None = None,
                tag: str = "") -> FileOutcome:
    """Processes one file (the task each worker runs): the file layer's per-file step
    (`kemra.files.process_pair`), around copies of URL sources and targets.

    A failure that another attempt would meet again (an unreadable file, a bad value) becomes a
    "failed" outcome; anything else (a dropped connection to a remote file system) is raised, so
    that the scheduler retries the task. `inside` is the real path of a local output folder
    that the output must stay inside (`kemra.files.FolderPlan.root`); `tag` starts the names of
    this batch's temporary files on remote file systems.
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

    def outcome(result: files.FileResult) -> FileOutcome:
        if local_source != source or local_target != target:
            result.source, result.target = source, target  # type: ignore[assignment]
            result.error = None if result.error is None else named(result.error)
            result.notes = [named(n) for n in result.notes]
        status: Status = "failed" if result.error is not None else "skipped" if result.skipped else "processed"
        return FileOutcome(source, target, status, error=result.error,
                           warnings=[f"kemra: warning: {w}" for w in result.warnings()], result=result, worker=worker)

    options: dict[str, Any] = dict(block_size=block_size, workers=workers, subtype=subtype,
                                   no_clobber=no_clobber, levelling=levelling,
                                   inside=inside if _remote(target) is None else None)
    if shared_with is not None or (_remote(source) is None and _remote(target) is None):
        local_source, local_target = _local(source), _local(target)
        return outcome(files.process_pair(local_source, local_target, specs, shared_with=shared_with, **options))
    try:
        if no_clobber and _exists(target):  # before copying anything
            if _remote(target) is None:
                return outcome(files.skip_existing(source, _local(target)))
            return outcome(files.FileResult(Path(source), Path(target), skipped="output exists"))
        with contextlib.ExitStack() as stack:
            folder: list[str] = []

            def scratch() -> str:  # a local folder for the copies of URL sources and targets
                if not folder:
                    folder.append(stack.enter_context(tempfile.TemporaryDirectory(prefix="kemra-batch-")))
                return folder[0]

            local_source = stack.enter_context(_staged_source(source, scratch))
            local_target = stack.enter_context(_staged_target(target, scratch, tag))
            result = files.process_pair(local_source, local_target, specs, **options)
            if result.error is not None:  # nothing to upload
                raise AudioError(result.error)
    except AudioError as exc:
        return outcome(files.FileResult(Path(source), Path(target), error=named(str(exc))))
    return outcome(result)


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
    return _failed(source, target, error)


def _failed(source: str, target: str, error: str) -> FileOutcome:
    result = files.FileResult(Path(source), Path(target), error=error)
    result.source, result.target = source, target  # type: ignore[assignment]
    return FileOutcome(source, target, "failed", error=error, result=result)


# Seconds between fetches of finished files' outcomes from the workers (progress moves in such steps).
FETCH_INTERVAL = 0.2


def process_files(pairs: Iterable[tuple[str | os.PathLike[str], str | os.PathLike[str]]],
                  specs: Sequence[dict[str, Any]], client: Any = None, *, block_size: int = 2048,
                  workers: int = 1, subtype: str | None = None, no_clobber: bool = False,
                  levelling: Levelling | None = None, inside: str | None = None, retries: int = 2,
                  on_outcome: Callable[[FileOutcome], None] | None = None) -> list[FileOutcome]:
    """Processes each (source, target) pair; returns one outcome per pair, in the pairs' order.

    With a `dask.distributed.Client`, every pair is one task on the cluster; a task that raises
    (rather than failing its file) is retried `retries` times, and one whose worker dies is
    rescheduled by the scheduler. Without a client, the pairs run one after another here.
    `inside`: the real path of the output folder that outputs must stay inside (a plan's `root`).
    `on_outcome` is called with each outcome as it arrives (progress). Ctrl-C cancels the tasks
    not yet finished and raises `BatchInterrupted` carrying the outcomes so far; losing the
    scheduler raises `SchedulerLost`, likewise.
    """
    jobs = [(os.fspath(s), os.fspath(t)) for s, t in pairs]
    if client is not None:
        # Workers run elsewhere, with another working directory.
        jobs = [(s if _is_url(s) else os.path.abspath(s), t if _is_url(t) else os.path.abspath(t)) for s, t in jobs]
    shared = files.FolderPlan(list(jobs)).shared_outputs()
    tag = uuid.uuid4().hex[:6]  # names this batch's temporaries on remote file systems
    options: dict[str, Any] = dict(block_size=block_size, workers=workers, subtype=subtype, no_clobber=no_clobber,
                                   levelling=levelling, inside=inside, tag=tag)
    outcomes: dict[int, FileOutcome] = {}

    def arrived(index: int, outcome: FileOutcome) -> None:
        outcomes[index] = outcome
        if on_outcome is not None:
            on_outcome(outcome)

    if client is None:
        try:
            for index, (source, target) in enumerate(jobs):
                try:
                    outcome = process_one(source, target, specs, shared_with=_str(shared.get(index)), **options)
                except Exception as exc:  # one file's unforeseen failure must not stop the others
                    outcome = _failure(source, target, exc)
                arrived(index, outcome)
        except KeyboardInterrupt:
            raise BatchInterrupted(list(outcomes.values()), len(jobs)) from None
        for folder, names in _by_folder(jobs).items():
            sweep_temporaries(folder, names, tag)
        return [outcomes[i] for i in range(len(jobs))]

    from distributed import as_completed

    futures: list[Any] = []
    index_of: dict[Any, int] = {}
    fetched_at = 0.0
    try:
        check_workers(client, specs)
        # Options go through partial: client.map keeps `workers` and `retries` for itself.
        task = functools.partial(_task, specs=list(specs), **options)
        futures = client.map(task, [s for s, _ in jobs], [t for _, t in jobs],
                             [_str(shared.get(i)) for i in range(len(jobs))], pure=False, retries=retries)
        index_of = {future.key: index for index, future in enumerate(futures)}
        finished: Any = as_completed(futures)  # type: ignore[no-untyped-call, unused-ignore]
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
            if any(f.status == "cancelled" for f in done) and _lost(client):
                raise _Lost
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
                        _failed(source, target, f"{source}: the task was cancelled")
                future.release()
                arrived(index, outcome)
    except KeyboardInterrupt:
        with contextlib.suppress(Exception):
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
    except BaseException as exc:
        if not isinstance(exc, ClusterError) and (isinstance(exc, _Lost) or _lost(client, wait_seconds=2.0)):
            # Whatever the client raised on the way, the cause is the lost scheduler; the files not
            # reported are not known to be done (a worker may still complete one).
            raise SchedulerLost(f"lost the connection to the scheduler at {client.scheduler.address} "
                                f"with {len(jobs) - len(outcomes)} of {len(jobs)} files not finished",
                                list(outcomes.values()), len(jobs)) from None
        with contextlib.suppress(Exception):
            client.cancel(futures, force=True)
        raise
    # One listing per target folder, on a worker (the folder may be visible only there).
    folders = _by_folder(jobs)
    with contextlib.suppress(Exception):  # housekeeping: a lost scheduler now costs nothing done
        client.gather(client.map(sweep_temporaries, list(folders), list(folders.values()), tag=tag, pure=False),
                      errors="skip")
    return [outcomes[i] for i in range(len(jobs))]


def _task(source: str, target: str, shared_with: str | None, **options: Any) -> FileOutcome:
    return process_one(source, target, shared_with=shared_with, **options)


class _Lost(Exception):
    pass


def _lost(client: Any, wait_seconds: float = 0.0) -> bool:
    """Whether the client has lost its scheduler (it then cancels every task it knows). A call
    that failed may see the lost connection a moment before the client's state does: after
    such a failure, `wait_seconds` gives it that moment."""
    deadline = time.monotonic() + wait_seconds
    while str(getattr(client, "status", "running")) in ("running", "newly-created"):
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)
    return True


def _str(location: files.Location | None) -> str | None:
    return None if location is None else str(location)


def _by_folder(jobs: Sequence[tuple[str, str]]) -> dict[str, list[str]]:
    folders: dict[str, list[str]] = {}
    for _, target in jobs:
        folder, name = _split_folder(target)
        folders.setdefault(folder, []).append(name)
    return folders


def local_path(location: str) -> Path | None:
    """The local path of a plain path or a file:// URL; None for a URL of a remote file system."""
    return Path(_local(location)) if _remote(location) is None else None


def plan_folder(source_dir: str, target_dir: str, *, recursive: bool = False,
                extension: str | None = None) -> files.FolderPlan:
    """The folder plan of a run whose folders may be URLs: the file layer's own
    (`kemra.files.plan_folder`) for paths, and the same walk over an fsspec file system
    otherwise, giving the same pairs, the same skipped entries and the same refusals."""
    source_local, target_local = local_path(source_dir), local_path(target_dir)
    if source_local is not None:
        if not source_local.is_dir():
            raise AudioError(f"{source_dir}: " + ("not a folder" if source_local.exists() else "no such folder"))
        if target_local is not None:
            return files.plan_folder(source_local, target_local, recursive=recursive, extension=extension)
        plan = files.list_folder(source_local, recursive=recursive, extension=extension)
    else:
        fs, path = _remote_of(source_dir)
        if not fs.isdir(path):
            raise AudioError(f"{source_dir}: " + ("not a folder" if fs.exists(path) else "no such folder"))
        plan = _list_remote(fs, path, source_dir, target_dir.rstrip("/"), recursive, extension)
    if target_local is not None:
        plan.pairs = [(s, target_local / str(relative)) for s, relative in plan.pairs]
    else:
        fs, path = _remote_of(target_dir)
        if fs.isfile(path):
            raise AudioError(f"{target_dir}: is a file; with a folder IN, OUT must be a folder")
        plan.pairs = [(s, _join(target_dir, str(relative))) for s, relative in plan.pairs]
    files.check_plan(plan, target_local if target_local is not None else target_dir)
    if target_local is not None:
        plan.root = os.path.realpath(target_local)
    return plan


def _remote_of(location: str) -> tuple[Any, str]:
    remote = _remote(location)
    assert remote is not None, location
    return remote


def _list_remote(fs: Any, path: str, url: str, skip: str, recursive: bool,
                 extension: str | None) -> files.FolderPlan:
    """`kemra.files.list_folder` over a remote file system: (input URL, output path relative to
    the output folder) in name order. `skip` is the output folder's URL, not walked into."""
    plan = files.FolderPlan([])

    def walk(folder: str, folder_url: str, relative: str) -> None:
        try:
            entries = sorted(fs.ls(folder, detail=True), key=lambda e: _name(e["name"]))
        except OSError as exc:
            raise AudioError(f"{folder_url}: cannot read folder: {exc.strerror or exc}") from None
        for entry in entries:
            name = _name(entry["name"])
            location = _join(folder_url, name)
            if entry.get("type") == "directory":
                if location.rstrip("/") == skip:
                    continue
                if name.startswith("."):
                    plan.skipped_hidden.append(location)
                elif recursive:
                    walk(entry["name"], location, f"{relative}{name}/")
                else:
                    plan.skipped_folders.append(location)
            elif entry.get("type") == "file" and is_audio_file(Path(name)):
                plan.pairs.append((location, relative + files.target_name(name, extension)))
            else:
                plan.skipped_files.append(location)

    walk(path, url.rstrip("/"), "")
    return plan


def summary_text(outcomes: Sequence[FileOutcome], wall_seconds: float) -> str:
    """The summary a local folder run prints, with the files skipped as already there."""
    results = [_result(o) for o in outcomes]
    plan = files.FolderPlan([(o.source, o.target) for o in outcomes])
    return files.BatchSummary(results, wall_seconds, plan).text()


def _result(outcome: FileOutcome) -> files.FileResult:
    if outcome.result is not None:
        return outcome.result
    return files.FileResult(Path(outcome.source), Path(outcome.target), error=outcome.error,
                            skipped="output exists" if outcome.status == "skipped" else None)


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


def run_plan(plan: files.FolderPlan, specs: Sequence[dict[str, Any]], scheduler: str, *,
             block_size: int = 2048, workers: int = 1, subtype: str | None = None, no_clobber: bool = False,
             levelling: Levelling | None = None, stream: TextIO | None = None) -> files.BatchSummary:
    """Runs a folder plan on the cluster at `scheduler`, showing each file's error and warnings
    on `stream` as a local run does; returns the same summary as `kemra.files.process_folder`.

    Raises ClusterError when the batch cannot start (no Dask, no scheduler, no workers, a worker
    that computes differently). Ctrl-C, or losing the scheduler part-way, still returns the
    summary: the files not reported are counted as not finished (the lost scheduler is then the
    summary's `error`).
    """
    stream = stream if stream is not None else sys.stderr
    try:
        from distributed import Client
    except ImportError:
        raise ClusterError("--scheduler needs Dask's distributed scheduler: pip install 'kemra-core[cluster]'") from None
    if _unprotected(scheduler):
        print(f"kemra: warning: {scheduler} is plain TCP: neither encrypted nor authenticated, so anyone who "
              "can reach the scheduler can run code on its workers; use tls:// on a network you do not trust",
              file=stream)
    try:
        client = Client(scheduler, timeout=CONNECT_TIMEOUT)  # type: ignore[no-untyped-call, unused-ignore]
    except (OSError, TimeoutError, ValueError) as exc:
        raise ClusterError(f"cannot reach the scheduler at {scheduler}: "
                           f"{str(exc).splitlines()[0] if str(exc) else type(exc).__name__}") from None
    bar = files.ProgressBar(len(plan.pairs), stream)
    shown = files.Shown(bar)
    started = time.perf_counter()
    error = None
    # Dask logs its own tracebacks while it tries to reconnect to a scheduler that went away; the
    # run reports that in its one line (SchedulerLost), and the tracebacks would bury it.
    quiet = logging.root.manager.disable
    logging.disable(logging.CRITICAL)
    try:
        bar.draw()
        outcomes = process_files(plan.pairs, specs, client, block_size=block_size, workers=workers, subtype=subtype,
                                 no_clobber=no_clobber, levelling=levelling, inside=plan.root,
                                 on_outcome=lambda o: shown(_result(o)))
    except (BatchInterrupted, SchedulerLost) as exc:
        outcomes = exc.outcomes
        error = str(exc) if isinstance(exc, SchedulerLost) else None
    finally:
        bar.close()
        with contextlib.suppress(Exception):
            client.close()  # type: ignore[no-untyped-call, unused-ignore]
        if error is None:  # a client that lost its scheduler goes on trying, and logging, in the background
            logging.disable(quiet)
    results = sorted((_result(o) for o in outcomes), key=lambda r: str(r.source))
    return files.BatchSummary(results, time.perf_counter() - started, plan,
                              not_finished=len(plan.pairs) - len(outcomes), error=error)
