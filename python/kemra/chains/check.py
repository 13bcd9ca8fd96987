# SPDX-License-Identifier: BSD-3-Clause
"""Chains as plain data: loading them from JSON files and `--effect` texts, and checking them.

A chain is a list of effect dicts, exactly what `_kemra_core.process_pipeline` takes. Checking
builds each entry on its own in the core (on an empty buffer, so nothing is processed), which
lets an error name the entry and the key that caused it. The core itself ignores keys its type
does not read; checking warns about them, with the key probably meant.
"""

from __future__ import annotations

# Imported where used: the core loads only when a chain is checked against it, so that `kemra
# effects` and --help stay quick.

import math
import shlex
import warnings
from collections.abc import Callable, Mapping, Sequence
from pathlib import Path
from typing import Any, NamedTuple

from ..errors import ChainError
from .impulse import for_check, sample_keys
from .reference import EFFECTS, Param, frequency_ceiling

__all__ = ["ChainError", "UnreadKeyWarning", "Entry", "load_chain_file", "parse_effect", "check_chain",
           "unknown_keys", "unread_key_warnings", "explain_refusal", "range_warnings", "frequency_warnings",
           "stereo_effect_warnings"]

Spec = dict[str, Any]


class UnreadKeyWarning(UserWarning):
    """An effect of a chain has a key that its type does not read: the core ignores it, so the
    parameter it was meant for keeps its default."""


class Entry(NamedTuple):  # not a dataclass: made at import in a fraction of the time
    """One effect dict with the place it came from, for error messages."""

    spec: Spec
    origin: str  # "chain.json, entry [2]" or "--effect 'gain db=-6'"


# The longest user text (a type name, a key) quoted whole in a message; longer ones are cut.
_SHOWN_CHARS = 60
# More digits than any parameter needs; Python refuses to convert integers beyond 4300 digits.
_MAX_DIGITS = 400


def _clip(text: str) -> str:
    """`text` as a message shows it: whole when short, else its start and its length."""
    if len(text) <= _SHOWN_CHARS:
        return text
    return f"{text[:_SHOWN_CHARS]}... ({len(text)} characters)"


def _describe(value: object) -> str:
    if isinstance(value, dict):
        return "an object"
    if isinstance(value, list):
        return "a list"
    return "null" if value is None else f"a {type(value).__name__}"


def load_chain_file(path: str | Path) -> list[Entry]:
    """Reads a JSON list of effect dicts. Raises ChainError naming the file (and entry) on any fault."""
    import json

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
        data = json.loads(text, object_pairs_hook=_no_duplicates, parse_int=_integer)
    except _DuplicateKey as exc:
        raise ChainError(f"{name}: key {_clip(exc.args[0])!r} is given twice in one object") from None
    except _TooManyDigits as exc:
        raise ChainError(f"{name}: a number of {exc.args[0]} digits is far too long for any effect key") from None
    except json.JSONDecodeError as exc:
        raise ChainError(f"{name}: not valid JSON: {exc.msg} (line {exc.lineno}, column {exc.colno})") from None
    except RecursionError:
        raise ChainError(f"{name}: not a chain: lists or objects nested too deeply") from None
    if not isinstance(data, list):
        raise ChainError(f"{name}: a chain file holds a JSON list of effect objects, not {_describe(data)}")
    entries = []
    for index, spec in enumerate(data):
        origin = f"{name}, entry [{index}]"
        if not isinstance(spec, dict):
            raise ChainError(f"{origin}: an effect is a JSON object with a \"type\", not {_describe(spec)}")
        for key in sample_keys(spec.get("type")):
            # A sound file named in a chain file is found beside it, wherever the command runs.
            if isinstance(spec.get(key), str):
                spec[key] = str(Path(path).parent / spec[key])
        entries.append(Entry(spec, origin))
    return entries


class _DuplicateKey(Exception):
    pass


class _TooManyDigits(Exception):
    pass


def _integer(text: str) -> int:
    if len(text.lstrip("-")) > _MAX_DIGITS:
        raise _TooManyDigits(len(text.lstrip("-")))
    return int(text)


def _no_duplicates(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    # A JSON object with a key twice silently keeps the last value; in a chain that hides a mistake.
    result: dict[str, Any] = {}
    for key, value in pairs:
        if key in result:
            raise _DuplicateKey(key)
        result[key] = value
    return result


def _number(text: str) -> int | float:
    # Integers stay integers so that "stages=4" reaches the core's integer reader.
    if len(text.lstrip("+-")) > _MAX_DIGITS:
        raise ValueError(f"{len(text)} characters are far too long for a number")
    try:
        return int(text)
    except ValueError:
        pass
    value = float(text)  # accepts 1e3, inf and nan like JSON loaders of other tools do
    return value


def parse_effect(text: str) -> Entry:
    """Parses 'compressor threshold_db=-20 ratio=3' into an effect dict."""
    origin = f"--effect {_clip(shlex.quote(text))}"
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
        if key in spec:
            raise ChainError(f"{origin}: {_clip(kind)}: key {_clip(key)!r} is given twice")
        if key in sample_keys(kind):
            spec[key] = value  # a sound file's name, relative to the working directory
            continue
        try:
            spec[key] = _number(value)
        except ValueError:
            raise ChainError(f"{origin}: {_clip(kind)}: {_clip(key)!r} must be a number, got {_clip(value)!r}") from None
    return Entry(spec, origin)


def _name_of(spec: Mapping[str, Any]) -> str:
    kind = spec.get("type")
    return f" ({_clip(kind)})" if isinstance(kind, str) else ""


# What the core raises for a spec it cannot build from the values given.
_REFUSALS = (RuntimeError, TypeError, ValueError, OverflowError, MemoryError)


def _first_bad_key(spec: Mapping[str, Any]) -> str | None:
    """The key whose value the core refuses, tried one key at a time (None if the type itself fails)."""
    try:
        _build({"type": spec["type"]})
    except _REFUSALS:
        return None
    # In the core's reading order first, so that the key named is the one the core tripped on.
    kind = spec["type"]
    listed = EFFECTS[kind].keys if isinstance(kind, str) and kind in EFFECTS else ()
    for key in [k for k in listed if k in spec] + [k for k in spec if k not in listed and k != "type"]:
        try:
            _build({"type": spec["type"], key: spec[key]})
        except _REFUSALS:
            return key
    return None


def _build(spec: Mapping[str, Any]) -> None:
    import numpy as np

    import _kemra_core

    # A sound file is read here; a block of samples sets the buffer's rate and channel count, so
    # that only what no chain could take is refused.
    spec, rate, channels = for_check(spec, 48000)
    _kemra_core.process_pipeline(np.zeros((0, channels), dtype=np.float32), rate, [spec])


def _shown(value: object) -> str:
    if value is None:
        return "null"
    if isinstance(value, (dict, list, tuple)):
        return _describe(value)
    return _clip(repr(value))


def _wrong_value(kind: str, key: str, value: object) -> str | None:
    """What is wrong with a value the core refused for `key`, in the user's terms (the core's
    own message names C++ types); None for a key the reference table does not list."""
    param = next((p for p in EFFECTS[kind].params if p.key == key), None) if kind in EFFECTS else None
    if param is None:
        return None
    if param.samples:
        return (f"{kind}: {key!r} must be an array of samples (in Python) or a sound file's name, "
                f"got {_shown(value)}")
    whole = hasattr(type(value), "__index__") and not isinstance(value, float)
    if param.integer:
        hint = " (a whole number of 32 bits)" if whole else ""
        return f"{kind}: {key!r} must be an integer{hint}, got {_shown(value)}"
    hint = " that a 64-bit float holds" if whole else ""
    return f"{kind}: {key!r} must be a number{hint}, got {_shown(value)}"


def _close_matches(word: str, choices: Sequence[str], n: int, cutoff: float = 0.6) -> list[str]:
    # difflib is imported only for a misspelling: a chain without one does not pay for it.
    import difflib

    return difflib.get_close_matches(word, choices, n=n, cutoff=cutoff)


def _did_you_mean(kind: object) -> str:
    if not isinstance(kind, str) or len(kind) > _SHOWN_CHARS:
        return " ('kemra effects' lists the types)"
    close = _close_matches(kind.lower(), list(EFFECTS), n=3, cutoff=0.6)
    return f" (did you mean {' or '.join(close)}?)" if close else " ('kemra effects' lists the types)"


def _as_mapping(spec: object) -> Mapping[str, Any]:
    # The core reads any other object through dict(), as here.
    return spec if isinstance(spec, Mapping) else dict(spec)  # type: ignore[call-overload]


def _check_entry(spec: Mapping[str, Any], origin: str) -> None:
    """Builds one entry in the core; raises ChainError naming the entry (and key) on a refusal."""
    kind = spec.get("type")
    if "type" in spec and not isinstance(kind, (str, bytes, bytearray)):
        raise ChainError(f"{origin}: \"type\" names the effect and must be a string, not {_describe(kind)}")
    try:
        _build(spec)
    except MemoryError:
        raise ChainError(f"{origin}{_name_of(spec)}: the state this effect asks for does not fit "
                         "in memory (is \"stages\" or a delay far too large?)") from None
    except (RuntimeError, TypeError, ValueError, OverflowError) as exc:
        message = str(exc).splitlines()[0] if str(exc) else type(exc).__name__
        # The binding library's advice on rebuilding for detail means nothing to a user here.
        message = message.split(" (#define PYBIND11_DETAILED_ERROR_MESSAGES", 1)[0]
        if message.startswith("Unknown effect type: "):
            shown = _clip(kind) if isinstance(kind, str) else message.removeprefix("Unknown effect type: ")
            raise ChainError(f"{origin}: Unknown effect type: {shown}{_did_you_mean(kind)}") from None
        key = _first_bad_key(spec) if "type" in spec else None
        if key is not None and isinstance(kind, str) and message.startswith("Unable to cast"):
            wrong = _wrong_value(kind, key, spec[key])
            if wrong is not None:
                raise ChainError(f"{origin}: {wrong}") from None
        where = f", key {key!r}" if key else ""
        raise ChainError(f"{origin}{_name_of(spec)}{where}: {message}") from None


def unread_key_warnings(spec: Mapping[str, Any], origin: str) -> list[str]:
    """One line per key of `spec` that its type does not read, with the key probably meant."""
    lines = []
    for key in unknown_keys(spec):
        keys = EFFECTS[spec["type"]].keys
        close = _close_matches(key, keys, n=1) if len(key) <= _SHOWN_CHARS else []
        hint = f"did you mean {close[0]!r}? " if close else ""
        lines.append(f"{origin}{_name_of(spec)}: key {_clip(key)!r} is not read by this type and is ignored "
                     f"({hint}its keys: {', '.join(keys)})")
    return lines


def _origins(count: int, origins: Sequence[str] | None) -> Sequence[str]:
    if origins is None:
        return [f"specs[{index}]" for index in range(count)]
    if len(origins) != count:
        raise ValueError(f"{len(origins)} origins given for {count} specs")
    return origins


def check_chain(specs: Sequence[Any], *, origins: Sequence[str] | None = None,
                warn: Callable[[str], None] | None = None) -> list[Any]:
    """Checks a chain as the core will read it, entry by entry; returns the specs as given.

    Raises ChainError naming the first entry the core refuses, and for a value of the wrong type
    the effect and the key ("specs[0]: gain: 'db' must be a number, got 'x'"). A key that the
    entry's type does not read, which the core would silently ignore, is reported with the key
    probably meant: to `warn` when given, else as an UnreadKeyWarning. `origins` names the
    entries in messages (default "specs[0]", "specs[1]", ...).
    """
    specs = list(specs)
    lines: list[str] = []
    for spec, origin in zip(specs, _origins(len(specs), origins), strict=True):
        mapping = _as_mapping(spec)
        _check_entry(mapping, origin)
        found = unread_key_warnings(mapping, origin)
        if warn is not None:
            for line in found:
                warn(line)
        else:
            lines.extend(found)
    for line in lines:
        warnings.warn(line, UnreadKeyWarning, stacklevel=2)
    return specs


def explain_refusal(specs: Sequence[Any], error: BaseException) -> ChainError | None:
    """The ChainError naming the entry (and key) behind `error`, which the core raised building
    `specs`; None when `error` is not about one entry (a bad sample rate, say) or the check
    cannot tell which entry it is."""
    message = str(error)
    if not isinstance(error, RuntimeError) or not message.startswith(
            ("Unable to cast", "Unknown effect type: ", "Effect spec is missing the 'type' field.")):
        return None
    try:
        for spec, origin in zip(specs, _origins(len(specs), None), strict=True):
            _check_entry(_as_mapping(spec), origin)
    except ChainError as found:
        return found
    except Exception:  # a spec that fails differently on its own: keep the core's message
        return None
    return None


def _used_value(p: Param, value: float, sample_rate: int | None) -> float | None:
    """The value the core uses instead of `value`, or None when it uses `value` itself."""
    if p.sign_ignored:
        value = abs(value)
    low = 5.0 if p.frequency else p.minimum
    high = frequency_ceiling(sample_rate) if (p.frequency and sample_rate is not None) else p.maximum
    if low is not None and high is not None and high < low:  # a design frequency at a rate up to 10 Hz
        low = high
    if low is not None and value < low:
        return low
    if high is not None and value > high:
        return high
    return None


def _format(value: float) -> str:
    if isinstance(value, int) or (math.isfinite(value) and value == int(value) and abs(value) < 1e15):
        return str(int(value))
    return f"{value:g}"


def range_warnings(spec: Spec, sample_rate: int | None = None) -> list[str]:
    """One line per value the type moves into its range (key, value, value used), from the
    reference table; a design frequency above the ceiling is only known once the sample rate is."""
    kind = spec.get("type")
    info = EFFECTS.get(kind) if isinstance(kind, str) else None
    if info is None:
        return []
    lines: list[str] = []
    for p in info.params:
        value = spec.get(p.key)
        if not p.used or isinstance(value, bool) or not isinstance(value, (int, float)):
            continue
        if isinstance(value, float) and math.isnan(value):
            lines.append(f"{kind}: {p.key!r} is nan, which is not a number")
            continue
        if p.frequency and sample_rate is None and value > 5.0:
            continue  # the ceiling depends on the file's sample rate
        used = _used_value(p, value, sample_rate)
        if used is not None:
            rate = f" at {sample_rate} Hz" if p.frequency and sample_rate is not None and value > 5.0 else ""
            lines.append(f"{kind}: {p.key!r} = {_format(value)} is outside its range ({p.range_text()}); "
                         f"{_format(used)} is used{rate}")
        elif not math.isfinite(value):
            lines.append(f"{kind}: {p.key!r} is {value}, which is not a finite number")
    return lines


def frequency_warnings(specs: Sequence[Spec], sample_rate: int) -> list[str]:
    """Design frequencies above what this sample rate allows, one line each."""
    lines: list[str] = []
    for spec in specs:
        kind = spec.get("type")
        info = EFFECTS.get(kind) if isinstance(kind, str) else None
        if info is None:
            continue
        for p in info.params:
            value = spec.get(p.key)
            if (p.frequency and p.used and isinstance(value, (int, float)) and not isinstance(value, bool)
                    and math.isfinite(value) and value > frequency_ceiling(sample_rate)):
                lines.extend(t for t in range_warnings({"type": kind, p.key: value}, sample_rate))
    return lines


def unknown_keys(spec: Mapping[str, Any]) -> list[str]:
    """Keys of a spec that its type does not read (empty for a type the table does not know)."""
    kind = spec.get("type")
    info = EFFECTS.get(kind) if isinstance(kind, str) else None
    if info is None:
        return []
    known = set(info.keys) | {"type"} | {f"{p.key}_rate" for p in info.params if p.samples}
    return [key for key in spec if key not in known]


def stereo_effect_warnings(specs: Sequence[dict[str, Any]], channels: int) -> list[str]:
    """One line naming the effects that act on channels 0 and 1 only, when the signal is mono."""
    if channels != 1:
        return []
    names = [kind for kind in dict.fromkeys(spec.get("type") for spec in specs)
             if isinstance(kind, str) and kind in EFFECTS and EFFECTS[kind].stereo_only]
    if not names:
        return []
    s = "s" if len(names) == 1 else ""
    return [f"{', '.join(names)} act{s} on channels 0 and 1 and leave{s} a mono signal unchanged; "
            "--channels 2 makes the signal stereo before the chain"]
