"""Chains as plain data: loading them from JSON files and `--effect` texts, and checking them.

A chain is a list of effect dicts, exactly what `_kemra_core.process_pipeline` takes. Checking
builds each entry on its own in the core (on an empty buffer, so nothing is processed), which
lets an error name the entry that caused it with the core's own message.
"""

from __future__ import annotations

import json
import shlex
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

import _kemra_core

from .reference import EFFECTS

__all__ = ["ChainError", "Entry", "load_chain_file", "parse_effect", "check_chain", "unknown_keys"]

Spec = dict[str, Any]


class ChainError(Exception):
    """A user mistake in a chain; the message is one line naming the culprit."""


@dataclass(frozen=True)
class Entry:
    """One effect dict with the place it came from, for error messages."""

    spec: Spec
    origin: str  # "chain.json, entry [2]" or "--effect 'gain db=-6'"


def _describe(value: object) -> str:
    if isinstance(value, dict):
        return "an object"
    if isinstance(value, list):
        return "a list"
    return "null" if value is None else f"a {type(value).__name__}"


def load_chain_file(path: str | Path) -> list[Entry]:
    """Reads a JSON list of effect dicts. Raises ChainError naming the file (and entry) on any fault."""
    name = str(path)
    try:
        text = Path(path).read_text(encoding="utf-8")
    except FileNotFoundError:
        raise ChainError(f"{name}: chain file not found") from None
    except IsADirectoryError:
        raise ChainError(f"{name}: chain file is a directory") from None
    except UnicodeDecodeError as exc:
        raise ChainError(f"{name}: chain file is not UTF-8 text ({exc.reason} at byte {exc.start})") from None
    except OSError as exc:
        raise ChainError(f"{name}: cannot read chain file: {exc.strerror or exc}") from None
    try:
        data = json.loads(text)
    except json.JSONDecodeError as exc:
        raise ChainError(f"{name}: not valid JSON: {exc.msg} (line {exc.lineno}, column {exc.colno})") from None
    if not isinstance(data, list):
        raise ChainError(f"{name}: a chain file holds a JSON list of effect objects, not {_describe(data)}")
    entries = []
    for index, spec in enumerate(data):
        origin = f"{name}, entry [{index}]"
        if not isinstance(spec, dict):
            raise ChainError(f"{origin}: an effect is a JSON object with a \"type\", not {_describe(spec)}")
        entries.append(Entry(spec, origin))
    return entries


def _number(text: str) -> int | float:
    # Integers stay integers so that "stages=4" reaches the core's integer reader.
    try:
        return int(text)
    except ValueError:
        pass
    value = float(text)  # accepts 1e3, inf and nan like JSON loaders of other tools do
    return value


def parse_effect(text: str) -> Entry:
    """Parses 'compressor threshold_db=-20 ratio=3' into an effect dict."""
    origin = f"--effect {shlex.quote(text)}"
    try:
        words = shlex.split(text)
    except ValueError as exc:
        raise ChainError(f"{origin}: {exc}") from None
    if not words:
        raise ChainError(f"{origin}: empty; write the type first, then key=value pairs")
    kind, *pairs = words
    if "=" in kind:
        raise ChainError(f"{origin}: the first word must be the effect type, not {kind!r}")
    spec: Spec = {"type": kind}
    for pair in pairs:
        key, sep, value = pair.partition("=")
        if not sep or not key:
            raise ChainError(f"{origin}: {pair!r} is not of the form key=value")
        try:
            spec[key] = _number(value)
        except ValueError:
            raise ChainError(f"{origin}: value of {key!r} is not a number: {value!r}") from None
    return Entry(spec, origin)


def _name_of(spec: Spec) -> str:
    kind = spec.get("type")
    return f" ({kind})" if isinstance(kind, str) else ""


def _first_bad_key(spec: Spec) -> str | None:
    """The key whose value the core refuses, tried one key at a time (None if the type itself fails)."""
    try:
        _build({"type": spec["type"]})
    except (RuntimeError, TypeError, ValueError, OverflowError, MemoryError):
        return None
    # In the core's reading order first, so that the key named is the one the core tripped on.
    kind = spec["type"]
    listed = EFFECTS[kind].keys if isinstance(kind, str) and kind in EFFECTS else ()
    for key in [k for k in listed if k in spec] + [k for k in spec if k not in listed and k != "type"]:
        try:
            _build({"type": spec["type"], key: spec[key]})
        except (RuntimeError, TypeError, ValueError, OverflowError, MemoryError):
            return key
    return None


_EMPTY = np.zeros((0, 1), dtype=np.float32)


def _build(spec: Spec) -> None:
    _kemra_core.process_pipeline(_EMPTY, 48000, [spec])


def check_chain(entries: Sequence[Entry], warn: Callable[[str], None] | None = None) -> list[Spec]:
    """Builds every entry in the core; raises ChainError naming the first bad one.

    Keys that the type does not read are ignored by the core, which would silently leave a
    misspelt parameter at its default: `warn` is told about each of them.
    """
    specs = []
    for entry in entries:
        spec = entry.spec
        try:
            _build(spec)
        except MemoryError:
            raise ChainError(f"{entry.origin}{_name_of(spec)}: the state this effect asks for does not fit "
                             "in memory (is \"stages\" or a delay far too large?)") from None
        except (RuntimeError, TypeError, ValueError, OverflowError) as exc:
            message = str(exc).splitlines()[0] if str(exc) else type(exc).__name__
            # The binding library's advice on rebuilding for detail means nothing to a user here.
            message = message.split(" (#define PYBIND11_DETAILED_ERROR_MESSAGES", 1)[0]
            key = _first_bad_key(spec) if "type" in spec else None
            where = f", key {key!r}" if key else ""
            raise ChainError(f"{entry.origin}{_name_of(spec)}{where}: {message}") from None
        if warn is not None:
            for key in unknown_keys(spec):
                warn(f"{entry.origin}{_name_of(spec)}: key {key!r} is not read by this type and is ignored "
                     f"(its keys: {', '.join(EFFECTS[spec['type']].keys)})")
        specs.append(spec)
    return specs


def unknown_keys(spec: Spec) -> list[str]:
    """Keys of a spec that its type does not read (empty for a type the table does not know)."""
    kind = spec.get("type")
    info = EFFECTS.get(kind) if isinstance(kind, str) else None
    if info is None:
        return []
    known = set(info.keys) | {"type"}
    return [key for key in spec if key not in known]
