# SPDX-License-Identifier: BSD-3-Clause
"""Where the files of a run are: plain paths, or URLs of an fsspec file system.

Paths must mean the same file on every worker of a cluster (a shared file system). With fsspec
installed, a source or target may also be a URL of any fsspec file system (`s3://...`,
`memory://...`): `staged_source` copies the source to a local temporary file, and
`staged_target` uploads the local result under a temporary name that is then renamed on the
target file system. fsspec is imported only for a URL, and libsndfile only to walk a folder,
so that the command line can use `local_path` before anything is processed.
"""

from __future__ import annotations

# Imported where used: fsspec (the optional cluster extra) loads only for a URL; the file layer only
# to sweep a folder.

import contextlib
import os
import shutil
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path
from typing import Any

from ..errors import AudioError

__all__ = ["is_url", "remote_fs", "local_name", "location_exists", "split_folder", "sweep_temporaries",
           "staged_source", "staged_target", "local_path", "base_name", "join_location"]


def is_url(location: str) -> bool:
    """Whether `location` is a URL ("scheme://...") rather than a plain path."""
    return "://" in location


def remote_fs(location: str) -> tuple[Any, str] | None:
    """(file system, path) for a URL of a non-local fsspec file system; None for a local path."""
    if not is_url(location):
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


def local_name(location: str) -> str:
    """The local path behind a plain path or a file:// URL."""
    return location.removeprefix("file://") if is_url(location) else location


def base_name(location: str) -> str:
    return location.rstrip("/").rsplit("/", 1)[-1]


def join_location(folder: str, name: str) -> str:
    return f"{folder.rstrip('/')}/{name}" if is_url(folder) else os.path.join(folder, name)


def location_exists(location: str) -> bool:
    remote = remote_fs(location)
    if remote is None:
        return os.path.lexists(local_name(location))
    fs, path = remote
    return bool(fs.exists(path))


def split_folder(location: str) -> tuple[str, str]:
    """(folder, name) of a path or URL."""
    if is_url(location):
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
    from ..audio.io import remove_if_stale

    wanted = set(names)
    remote = remote_fs(folder)
    removed = 0
    if remote is None:
        with contextlib.suppress(OSError):
            for entry in os.listdir(local_name(folder)):
                if _is_temporary_of(entry, wanted) and remove_if_stale(os.path.join(local_name(folder), entry)):
                    removed += 1
        return removed
    if not tag:
        return 0
    fs, path = remote
    with contextlib.suppress(OSError):
        for entry in fs.ls(path, detail=False):
            if _is_temporary_of(base_name(entry), wanted, tag):
                with contextlib.suppress(FileNotFoundError):
                    fs.rm(entry)
                    removed += 1
    return removed


def _permanent(exc: OSError) -> bool:
    """OS errors that another attempt would meet again; others (a dropped connection) are retried."""
    return isinstance(exc, (FileNotFoundError, PermissionError, IsADirectoryError, NotADirectoryError))


@contextlib.contextmanager
def staged_source(source: str, scratch: Callable[[], str]) -> Iterator[str]:
    """The local path to read `source` from: itself, or for a remote URL a copy made in the
    folder `scratch()` gives."""
    remote = remote_fs(source)
    if remote is None:
        yield local_name(source)
        return
    fs, path = remote
    local = os.path.join(scratch(), "in", base_name(source))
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
def staged_target(target: str, scratch: Callable[[], str], tag: str) -> Iterator[str]:
    """The local path to write `target` to: itself, or for a remote URL a file in the folder
    `scratch()` gives, uploaded when the block ends without error (under a temporary name whose
    digits start with `tag`, then renamed)."""
    remote = remote_fs(target)
    if remote is None:
        yield local_name(target)
        return
    fs, path = remote
    local = os.path.join(scratch(), "out", base_name(target))
    yield local
    parent = path.rpartition("/")[0]
    digits = (tag + os.urandom(6).hex())[:12]
    temporary = "/".join(filter(None, [parent, f".{base_name(target)}.kemra-{digits}.part"]))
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


def local_path(location: str) -> Path | None:
    """The local path of a plain path or a file:// URL; None for a URL of a remote file system."""
    return Path(local_name(location)) if remote_fs(location) is None else None
