# SPDX-License-Identifier: BSD-3-Clause
"""Chains as plain data: loading them from JSON files and `--effect` texts, and checking them.

A chain is a list of effect dicts, exactly what `_kemra_core.process_pipeline` takes. Checking
reads each entry in the core through its type's own reader, which builds nothing, and words
what it reports (the entry, the key, why) for the user. A key that the entry's type does not
read is an error here: `process_pipeline` passes over it, which would leave the parameter meant
at its default without a word.
"""

from __future__ import annotations

# Imported where used: the core loads only when a chain is checked against it, so that `kemra
# effects` and --help stay quick.

import math
import shlex
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any, NamedTuple

from ..errors import ChainError
from .impulse import ImpulseResponseError, at_own_rate, sample_keys
from .reference import EFFECTS, Param, frequency_ceiling

__all__ = ["ChainError", "UnreadKeyWarning", "Entry", "Problem", "load_chain_file", "parse_effect", "check_chain",
           "chain_problems", "refuse_problems", "explain_refusal", "range_warnings", "frequency_warnings",
           "stereo_effect_warnings"]

Spec = dict[str, Any]


class UnreadKeyWarning(UserWarning):
    """Kept so that code naming it still imports; nothing issues it any more. A key that an
    entry's type does not read used to be warned about as this and then ignored; it is now a
    ChainError ("unknown key ... did you mean ...")."""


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


def _shown(value: object) -> str:
    if value is None:
        return "null"
    if isinstance(value, (dict, list, tuple)):
        return _describe(value)
    return _clip(repr(value))


class Problem(NamedTuple):
    """One thing wrong with one spec of a chain, as the core's check reports it: the spec's
    position, its type name (None when it has none that is a name), the key at fault (None for
    the spec as a whole), why ("not a mapping", "missing type", "type not a string", "unknown
    type", "not a number", "not an integer", "not a sample block", "unknown key"), the Python
    type name of the value at fault, and the key's range from the reference table ("" where the
    table gives none)."""

    entry: int  # the spec's position in the chain
    type: str | None
    key: object
    reason: str
    value_type: str | None
    range: str = ""


def _param(kind: object, key: object) -> Param | None:
    info = EFFECTS.get(kind) if isinstance(kind, str) else None
    return None if info is None else next((p for p in info.params if p.key == key), None)


def chain_problems(specs: Sequence[Any]) -> list[Problem]:
    """Everything wrong with `specs` that the core can tell without building them, in order:
    each spec is read through its type's own reader in the core, which builds nothing."""
    import _kemra_stream

    found = []
    for problem in _kemra_stream.check_specs(specs):
        param = _param(problem["type"], problem["key"])
        shown = param.range_text() if param is not None and not param.samples else ""
        found.append(Problem(problem["index"], problem["type"], problem["key"], problem["reason"],
                             problem["value_type"], shown))
    return found


def _wrong_value(kind: str, key: str, reason: str, value: object) -> str:
    """What is wrong with a value the core cannot read for `key`, in the user's terms."""
    if reason == "not a sample block":
        return (f"{kind}: {key!r} must be an array of samples (in Python) or a sound file's name, "
                f"got {_shown(value)}")
    whole = hasattr(type(value), "__index__") and not isinstance(value, float)
    if reason == "not an integer":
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


def _unknown_key(kind: str, key: object) -> str:
    """"compressor: unknown key 'treshold_db' (did you mean 'threshold_db'? its keys: ...)", in
    the words recipes use."""
    keys = EFFECTS[kind].keys if kind in EFFECTS else ()
    shown = _clip(key) if isinstance(key, str) else _clip(repr(key))
    close = _close_matches(key, keys, n=1) if isinstance(key, str) and len(key) <= _SHOWN_CHARS else []
    hint = f"did you mean {close[0]!r}? " if close else ""
    return f"{kind}: unknown key {shown!r} ({hint}its keys: {', '.join(keys) or 'none'})"


def _as_mapping(spec: object) -> Mapping[str, Any]:
    # The core reads any other object through dict(), as here.
    return spec if isinstance(spec, Mapping) else dict(spec)  # type: ignore[call-overload]


def _refusal(spec: object, origin: str, problem: Problem) -> ChainError:
    """The ChainError the user sees for `problem` of `spec`."""
    reason, kind, key = problem.reason, problem.type, problem.key
    if reason == "not a mapping":
        return ChainError(f"{origin}: an effect is a dict with a \"type\", not {_describe(spec)}")
    mapping = _as_mapping(spec)
    if reason == "missing type":
        return ChainError(f"{origin}: Effect spec is missing the 'type' field.")
    if reason == "type not a string":
        return ChainError(f"{origin}: \"type\" names the effect and must be a string, not "
                          f"{_describe(mapping.get('type'))}")
    if reason == "unknown type":
        return ChainError(f"{origin}: Unknown effect type: {_clip(kind or '')}{_did_you_mean(kind)}")
    assert kind is not None
    if reason == "unknown key":
        return ChainError(f"{origin}: {_unknown_key(kind, key)}")
    return ChainError(f"{origin}: {_wrong_value(kind, str(key), reason, mapping.get(str(key)))}")


def _origins(count: int, origins: Sequence[str] | None) -> Sequence[str]:
    if origins is None:
        return [f"specs[{index}]" for index in range(count)]
    if len(origins) != count:
        raise ValueError(f"{len(origins)} origins given for {count} specs")
    return origins


def refuse_problems(specs: Sequence[Any], origins: Sequence[str] | None = None) -> None:
    """Raises the ChainError of the first problem of `specs` (sample values already arrays),
    naming the entry; returns when the core reads every spec as it is."""
    problems = chain_problems(specs)
    if problems:
        first = problems[0]
        raise _refusal(specs[first.entry], _origins(len(specs), origins)[first.entry], first)


def check_chain(specs: Sequence[Any], *, origins: Sequence[str] | None = None) -> list[Any]:
    """Checks a chain as the core will read it, without building it; returns the specs as given.

    Raises ChainError naming the first entry the core cannot read as written: an unknown type;
    for a value of the wrong type the effect and the key ("specs[0]: gain: 'db' must be a
    number, got 'x'"); a key that the entry's type does not read, with the key probably meant
    (the core itself would pass over it and leave the parameter meant at its default). A sound
    file named as an impulse response is read here, at its own rate, and kept: the run takes
    the same samples from there. `origins` names the entries in messages (default "specs[0]",
    "specs[1]", ...).
    """
    specs = list(specs)
    names = _origins(len(specs), origins)
    ready = list(specs)
    for index, (spec, origin) in enumerate(zip(specs, names, strict=True)):
        if isinstance(spec, Mapping) and sample_keys(spec.get("type")):
            try:
                ready[index] = at_own_rate(spec)
            except ImpulseResponseError as exc:
                key = next(k for k in sample_keys(spec.get("type")) if k in spec)
                raise ChainError(f"{origin}{_name_of(spec)}, key {key!r}: {exc}") from None
    refuse_problems(ready, names)
    return specs


def explain_refusal(specs: Sequence[Any], error: BaseException) -> ChainError | None:
    """The ChainError naming the entry (and key) behind `error`, which the core raised building
    `specs`; None when the check of `specs` finds nothing wrong with any entry (the error is
    about something else: a bad sample rate, say)."""
    del error  # the entry at fault is found by the check, not read from the message
    try:
        refuse_problems(specs)
    except ChainError as found:
        return found
    except Exception:  # specs the check cannot read either: keep the core's own error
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
