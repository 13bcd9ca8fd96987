# SPDX-License-Identifier: BSD-3-Clause
"""Processing many files on a Dask cluster, one task per file.

A cluster run takes the local run's folder plan (`kemra.runs.folders.plan_folder`;
`plan_folder_at` walks URLs the same way) and each task runs the local run's per-file step
(`kemra.runs.folders.process_pair`) on a worker with every option of the local run, so a file
processed on a cluster holds the same samples in the same format, with the same level readings,
as after a local run, and is written the same way (a temporary name in the target's folder,
renamed when complete). A file whose processing fails is reported by name and the others go on;
a file whose worker dies is run again on another worker by the scheduler, and the temporary
files of killed attempts are removed once the batch is over.

Where the files are (paths on a shared file system, or URLs of an fsspec file system, staged
through local copies) is `kemra.locations`'s part.

Dask is imported only when a client is given: `process_files(pairs, specs)` without one runs
the same per-file step in this process.
"""

from __future__ import annotations

# Imported where used: Dask is the optional cluster extra, loaded only for a cluster run.

import contextlib
import functools
import hashlib
import logging
import os
import sys
import tempfile
import time
import uuid
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Literal, TextIO

from .._release import __version__
from ..audio.encodings import Encoding
from ..audio.io import AudioError
from ..chains.impulse import prepared
from ..levels.landing import Levelling
from .files import FileResult, skip_existing
from .folders import BatchSummary, FolderPlan, Location, Shown, plan_folder_at, process_pair
from .locations import (
    is_url,
    local_name,
    local_path,
    location_exists,
    remote_fs,
    split_folder,
    staged_source,
    staged_target,
    sweep_temporaries,
)
from .progress import ProgressBar

# plan_folder_at, local_path and sweep_temporaries are the folder and location modules', named here
# too as the cluster run's own steps.
__all__ = ["FileOutcome", "BatchInterrupted", "ClusterError", "SchedulerLost", "process_files", "plan_folder_at",
           "local_path", "check_workers", "summary_text", "connect", "run_plan", "sweep_temporaries"]

Status = Literal["processed", "skipped", "failed"]


@dataclass
class FileOutcome:
    """What became of one file of a batch."""

    source: str
    target: str
    status: Status
    error: str | None = None  # one line naming the file, when status is "failed"
    warnings: list[str] = field(default_factory=list)  # lines to show the user, naming the file
    result: FileResult | None = None  # what the file layer returned (None only for a lost task)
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
                tag: str = "", encoding: Encoding | None = None) -> FileOutcome:
    """Processes one file (the task each worker runs): the file layer's per-file step
    (`kemra.runs.folders.process_pair`), around copies of URL sources and targets.

    A failure that another attempt would meet again (an unreadable file, a bad value) becomes a
    "failed" outcome; anything else (a dropped connection to a remote file system) is raised, so
    that the scheduler retries the task. `inside` is the real path of a local output folder
    that the output must stay inside (`kemra.folders.FolderPlan.root`); `tag` starts the names of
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

    def outcome(result: FileResult) -> FileOutcome:
        if local_source != source or local_target != target:
            result.source, result.target = source, target  # type: ignore[assignment]
            result.error = None if result.error is None else named(result.error)
            result.notes = [named(n) for n in result.notes]
        status: Status = "failed" if result.error is not None else "skipped" if result.skipped else "processed"
        return FileOutcome(source, target, status, error=result.error,
                           warnings=[f"kemra: warning: {w}" for w in result.warnings()], result=result, worker=worker)

    options: dict[str, Any] = dict(block_size=block_size, workers=workers, subtype=subtype,
                                   no_clobber=no_clobber, levelling=levelling, encoding=encoding,
                                   inside=inside if remote_fs(target) is None else None)
    if shared_with is not None or (remote_fs(source) is None and remote_fs(target) is None):
        local_source, local_target = local_name(source), local_name(target)
        return outcome(process_pair(local_source, local_target, specs, shared_with=shared_with, **options))
    try:
        if no_clobber and location_exists(target):  # before copying anything
            if remote_fs(target) is None:
                return outcome(skip_existing(source, local_name(target)))
            return outcome(FileResult(Path(source), Path(target), skipped="output exists"))
        with contextlib.ExitStack() as stack:
            folder: list[str] = []

            def scratch() -> str:  # a local folder for the copies of URL sources and targets
                if not folder:
                    folder.append(stack.enter_context(tempfile.TemporaryDirectory(prefix="kemra-batch-")))
                return folder[0]

            local_source = stack.enter_context(staged_source(source, scratch))
            local_target = stack.enter_context(staged_target(target, scratch, tag))
            result = process_pair(local_source, local_target, specs, **options)
            if result.error is not None:  # nothing to upload
                raise AudioError(result.error)
    except AudioError as exc:
        return outcome(FileResult(Path(source), Path(target), error=named(str(exc))))
    return outcome(result)


# ---------------------------------------------------------------------------------------------
# Many files


def _fingerprint(specs: Sequence[dict[str, Any]]) -> str:
    """A digest of the core's output for this chain over a fixed signal, and the package version.

    Two processes with equal fingerprints compute this chain the same way, bit for bit.
    """
    import numpy as np

    import _kemra_core


    signal = np.random.default_rng(15).uniform(-1.0, 1.0, (4096, 2)).astype(np.float32)
    out = _kemra_core.process_pipeline(signal, 48000, prepared(specs, 48000))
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
    result = FileResult(Path(source), Path(target), error=error)
    result.source, result.target = source, target  # type: ignore[assignment]
    return FileOutcome(source, target, "failed", error=error, result=result)


# Seconds between fetches of finished files' outcomes from the workers (progress moves in such steps).
FETCH_INTERVAL = 0.2


def process_files(pairs: Iterable[tuple[str | os.PathLike[str], str | os.PathLike[str]]],
                  specs: Sequence[dict[str, Any]], client: Any = None, *, block_size: int = 2048,
                  workers: int = 1, subtype: str | None = None, no_clobber: bool = False,
                  levelling: Levelling | None = None, inside: str | None = None, retries: int = 2,
                  on_outcome: Callable[[FileOutcome], None] | None = None,
                  encoding: Encoding | None = None) -> list[FileOutcome]:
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
        jobs = [(s if is_url(s) else os.path.abspath(s), t if is_url(t) else os.path.abspath(t)) for s, t in jobs]
    shared = FolderPlan(list(jobs)).shared_outputs()
    tag = uuid.uuid4().hex[:6]  # names this batch's temporaries on remote file systems
    options: dict[str, Any] = dict(block_size=block_size, workers=workers, subtype=subtype, no_clobber=no_clobber,
                                   levelling=levelling, inside=inside, tag=tag, encoding=encoding)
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


def _str(location: Location | None) -> str | None:
    return None if location is None else str(location)


def _by_folder(jobs: Sequence[tuple[str, str]]) -> dict[str, list[str]]:
    folders: dict[str, list[str]] = {}
    for _, target in jobs:
        folder, name = split_folder(target)
        folders.setdefault(folder, []).append(name)
    return folders


def summary_text(outcomes: Sequence[FileOutcome], wall_seconds: float) -> str:
    """The summary a local folder run prints, with the files skipped as already there."""
    results = [_result(o) for o in outcomes]
    plan = FolderPlan([(o.source, o.target) for o in outcomes])
    return BatchSummary(results, wall_seconds, plan).text()


def _result(outcome: FileOutcome) -> FileResult:
    if outcome.result is not None:
        return outcome.result
    return FileResult(Path(outcome.source), Path(outcome.target), error=outcome.error,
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


def connect(scheduler: str, stream: TextIO) -> Any:
    """A Dask client of the scheduler at `scheduler`, warning on `stream` when its address is plain
    TCP to another machine; ClusterError when Dask is missing or the scheduler cannot be reached."""
    try:
        from distributed import Client
    except ImportError:
        raise ClusterError("--scheduler needs Dask's distributed scheduler: pip install 'kemra-core[cluster]'") from None
    if _unprotected(scheduler):
        print(f"kemra: warning: {scheduler} is plain TCP: neither encrypted nor authenticated, so anyone who "
              "can reach the scheduler can run code on its workers; use tls:// on a network you do not trust",
              file=stream)
    try:
        return Client(scheduler, timeout=CONNECT_TIMEOUT)  # type: ignore[no-untyped-call, unused-ignore]
    except (OSError, TimeoutError, ValueError) as exc:
        raise ClusterError(f"cannot reach the scheduler at {scheduler}: "
                           f"{str(exc).splitlines()[0] if str(exc) else type(exc).__name__}") from None


def run_plan(plan: FolderPlan, specs: Sequence[dict[str, Any]], scheduler: str, *,
             block_size: int = 2048, workers: int = 1, subtype: str | None = None, no_clobber: bool = False,
             levelling: Levelling | None = None, stream: TextIO | None = None,
             encoding: Encoding | None = None) -> BatchSummary:
    """Runs a folder plan on the cluster at `scheduler`, showing each file's error and warnings
    on `stream` as a local run does; returns the same summary as `kemra.files.process_folder`.

    Raises ClusterError when the batch cannot start (no Dask, no scheduler, no workers, a worker
    that computes differently). Ctrl-C, or losing the scheduler part-way, still returns the
    summary: the files not reported are counted as not finished (the lost scheduler is then the
    summary's `error`).
    """
    stream = stream if stream is not None else sys.stderr
    client = connect(scheduler, stream)
    bar = ProgressBar(len(plan.pairs), stream)
    shown = Shown(bar)
    started = time.perf_counter()
    error = None
    # Dask logs its own tracebacks while it tries to reconnect to a scheduler that went away; the
    # run reports that in its one line (SchedulerLost), and the tracebacks would bury it.
    quiet = logging.root.manager.disable
    logging.disable(logging.CRITICAL)
    try:
        bar.draw()
        outcomes = process_files(plan.pairs, specs, client, block_size=block_size, workers=workers, subtype=subtype,
                                 no_clobber=no_clobber, levelling=levelling, inside=plan.root, encoding=encoding,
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
    return BatchSummary(results, time.perf_counter() - started, plan,
                              not_finished=len(plan.pairs) - len(outcomes), error=error)
