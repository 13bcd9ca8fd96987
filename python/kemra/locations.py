# SPDX-License-Identifier: BSD-3-Clause
"""Where the files of a run are: plain paths, or URLs of an fsspec file system.

Paths must mean the same file on every worker of a cluster (a shared file system). With fsspec
installed, a source or target may also be a URL of any fsspec file system (`s3://...`,
`memory://...`): `staged_source` copies the source to a local temporary file, and
`staged_target` uploads the local result under a temporary name that is then renamed on the
target file system. fsspec is imported only for a URL, and libsndfile only to walk a folder,
so that the command line can use `same_file` and `local_path` before anything is processed.
"""

from __future__ import annotations

import contextlib
import os
import shutil
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

from .errors import AudioError

if TYPE_CHECKING:
    from .folders import FolderPlan

__all__ = ["is_url", "remote_fs", "local_name", "location_exists", "split_folder", "same_file", "sweep_temporaries",
           "staged_source", "staged_target", "local_path", "plan_folder"]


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


def _name(location: str) -> str:
    return location.rstrip("/").rsplit("/", 1)[-1]


def _join(folder: str, name: str) -> str:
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
    from .audio_io import remove_if_stale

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
            if _is_temporary_of(_name(entry), wanted, tag):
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
def staged_target(target: str, scratch: Callable[[], str], tag: str) -> Iterator[str]:
    """The local path to write `target` to: itself, or for a remote URL a file in the folder
    `scratch()` gives, uploaded when the block ends without error (under a temporary name whose
    digits start with `tag`, then renamed)."""
    remote = remote_fs(target)
    if remote is None:
        yield local_name(target)
        return
    fs, path = remote
    local = os.path.join(scratch(), "out", _name(target))
    yield local
    parent = path.rpartition("/")[0]
    digits = (tag + os.urandom(6).hex())[:12]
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


def local_path(location: str) -> Path | None:
    """The local path of a plain path or a file:// URL; None for a URL of a remote file system."""
    return Path(local_name(location)) if remote_fs(location) is None else None


def plan_folder(source_dir: str, target_dir: str, *, recursive: bool = False,
                extension: str | None = None) -> FolderPlan:
    """The folder plan of a run whose folders may be URLs: a local run's own
    (`kemra.folders.plan_folder`) for paths, and the same walk over an fsspec file system
    otherwise, giving the same pairs, the same skipped entries and the same refusals."""
    from . import folders

    source_local, target_local = local_path(source_dir), local_path(target_dir)
    if source_local is not None:
        if not source_local.is_dir():
            raise AudioError(f"{source_dir}: " + ("not a folder" if source_local.exists() else "no such folder"))
        if target_local is not None:
            return folders.plan_folder(source_local, target_local, recursive=recursive, extension=extension)
        plan = folders.list_folder(source_local, recursive=recursive, extension=extension)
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
    folders.check_plan(plan, target_local if target_local is not None else target_dir)
    if target_local is not None:
        plan.root = os.path.realpath(target_local)
    return plan


def _remote_of(location: str) -> tuple[Any, str]:
    remote = remote_fs(location)
    assert remote is not None, location
    return remote


def _list_remote(fs: Any, path: str, url: str, skip: str, recursive: bool,
                 extension: str | None) -> FolderPlan:
    """`kemra.folders.list_folder` over a remote file system: (input URL, output path relative
    to the output folder) in name order. `skip` is the output folder's URL, not walked into."""
    from . import folders
    from .audio_io import is_audio_file

    plan = folders.FolderPlan([])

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
                plan.pairs.append((location, relative + folders.target_name(name, extension)))
            else:
                plan.skipped_files.append(location)

    walk(path, url.rstrip("/"), "")
    return plan


def same_file(a: str | Path, b: str | Path) -> bool:
    """True when both names reach one file (same path, a symbolic link, or a hard link)."""
    try:
        sa, sb = os.stat(a), os.stat(b)
    except OSError:
        return False
    return (sa.st_dev, sa.st_ino) == (sb.st_dev, sb.st_ino)
