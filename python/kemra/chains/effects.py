# SPDX-License-Identifier: BSD-3-Clause
"""Typed effects: one class per effect type of the reference table, made from it at import.

`Reverb(decay_s=2.0, mix=0.3)` is the spec `{"type": "reverb", "decay_s": 2.0, "mix": 0.3, ...}`
as an object. Each class is named after its type in CamelCase (`high_shelf` -> `HighShelf`) and
takes the type's keys as keyword-only arguments, defaulted from the table: a float for a number,
an int for an integer key (`stages`), and for a key of samples (the convolution's impulse
response) a number, a sound file's name or an array, with its rate under the key + "_rate". A
key the type reads but that has no effect on it (a low-pass's `gain_db`) is not offered, and an
unknown keyword is a TypeError naming the key probably meant. The class docstring is what
`kemra effects TYPE` prints.

An effect is immutable and hashable, compares equal to an effect of the same type with the same
values, and is a read-only mapping: the spec itself, so that anything that takes a spec dict
(`process_pipeline` included) takes it. `to_dict()` gives that spec as a plain dict with every
key the type uses (the defaults written out: the dict does not depend on a later version's
defaults, and gives the same output bits as the effect); `to_dict(defaults=False)` only the keys
whose values differ from the defaults, as `repr` shows them. `Effect.from_dict(spec)` makes the
effect of a spec, whatever its type. `eval(repr(effect))` gives the effect again (with `from
kemra.effects import *`) for every value but an array of samples, which NumPy shows in short.

The classes hold no code of their own: adding a type to the reference table adds its class, and
`scripts/make_stubs.py` writes their typed signatures (effects.pyi) from the same table.
"""

from __future__ import annotations

# Imported where used: NumPy only for an impulse response given as an array, difflib only for a
# misspelt keyword, inspect only when a signature is asked for; importing the classes stays cheap.

import math
import os
from abc import ABCMeta
from collections.abc import Iterator, Mapping
from typing import Any, ClassVar, NoReturn

from .reference import EFFECTS, Param, describe
from .reference import Effect as Entry

__all__ = ["Effect", "class_name", "effect_classes"]


def class_name(kind: str) -> str:
    """The class of an effect type: its name in CamelCase (`true_peak_limiter` -> `TruePeakLimiter`)."""
    return "".join(part[:1].upper() + part[1:] for part in kind.split("_"))


def _close(word: str, choices: list[str]) -> str:
    import difflib

    close = difflib.get_close_matches(word, choices, n=1)
    return f"did you mean {close[0]!r}? " if close else ""


def _number(kind: str, key: str, value: Any) -> float:
    if isinstance(value, (bool, str, bytes)) or not hasattr(type(value), "__float__"):
        raise TypeError(f"{kind}: {key!r} must be a number (float), got {type(value).__name__} {value!r}")
    try:
        return float(value)
    except OverflowError:
        raise ValueError(f"{kind}: {key!r} = {value!r} is too large for a float") from None


def _whole(kind: str, key: str, value: Any) -> int:
    if isinstance(value, bool) or not hasattr(type(value), "__index__"):
        raise TypeError(f"{kind}: {key!r} must be a whole number (int), got {type(value).__name__} {value!r}")
    return int(value.__index__())


def _samples(kind: str, key: str, value: Any) -> Any:
    """A number (one sample), a file name (str), or a read-only copy of an array of samples."""
    if isinstance(value, os.PathLike):
        value = os.fspath(value)
    if isinstance(value, str):
        return value
    if isinstance(value, bytes):
        raise TypeError(f"{kind}: {key!r} must be an array of samples, a file name (str) or a number, got bytes")
    if not hasattr(value, "__array__") and not isinstance(value, (list, tuple)):
        return _number(kind, key, value)
    import numpy as np

    # A copy: the effect stays what it was made as, whatever happens to the caller's array. Its
    # dtype is kept, so that the core sees what the dict would have given it.
    array = np.array(value, dtype=np.float32 if isinstance(value, (list, tuple)) else None, copy=True)
    array.setflags(write=False)
    return array


def _same_key(value: Any) -> Any:
    """What equality and the hash compare for one value: NaN equals NaN, arrays by their bits."""
    if isinstance(value, float) and math.isnan(value):
        return ("nan",)
    if hasattr(value, "__array__") and not isinstance(value, (int, float, str)):
        return ("array", value.dtype.str, value.shape, value.tobytes())
    return value


def _shown(value: Any) -> str:
    if isinstance(value, float) and not math.isfinite(value):
        return "float('nan')" if math.isnan(value) else ("float('inf')" if value > 0 else "-float('inf')")
    return repr(value)


class _EffectType(ABCMeta):
    @property
    def __doc__(cls) -> str | None:  # type: ignore[override]
        # Worded on first use: the words of every type cost more than making the classes.
        own: str | None = cls.__dict__.get("_doc")
        if own is None and "entry" in cls.__dict__:
            own = _doc(cls.entry, cls._rates)
            type.__setattr__(cls, "_doc", own)
        return own if own is not None else cls.__dict__.get("__doc__")

    @property
    def __signature__(cls) -> Any:
        # inspect.signature(Reverb) and help() show the keywords, though __init__ takes **values.
        import inspect

        if not cls._params:
            return inspect.Signature()
        keyword = inspect.Parameter.KEYWORD_ONLY
        return inspect.Signature([inspect.Parameter(k, keyword, default=v) for k, v in cls._defaults.items()])


class Effect(Mapping[str, Any], metaclass=_EffectType):
    """The base of the typed effects: `Effect.from_dict(spec)` makes the effect of any type."""

    __slots__ = ("_values",)
    type: ClassVar[str] = ""
    entry: ClassVar[Entry]  # the type's entry in the reference table
    _params: ClassVar[dict[str, Param]] = {}  # the keys the type uses, in the core's reading order
    _rates: ClassVar[dict[str, str]] = {}  # "impulse_response_rate" -> "impulse_response"
    _defaults: ClassVar[dict[str, Any]] = {}  # keyword -> default, rates (None) included
    _values: dict[str, Any]

    def __init__(self, **values: Any) -> None:
        if not self.type:
            raise TypeError("Effect is the base of the typed effects: make one of its classes (kemra.effects."
                            "Reverb, ...), or use Effect.from_dict({\"type\": ..., ...})")
        full = dict(self._defaults)
        for key, value in values.items():
            full[key] = self._checked(key, value)
        object.__setattr__(self, "_values", full)

    @classmethod
    def _checked(cls, key: str, value: Any) -> Any:
        kind = cls.type
        param = cls._params.get(key)
        if param is not None:
            if param.samples:
                return _samples(kind, key, value)
            return _whole(kind, key, value) if param.integer else _number(kind, key, value)
        if key in cls._rates:
            return None if value is None else _whole(kind, key, value)
        if key in cls.entry.keys:
            raise TypeError(f"{cls.__name__}() got {key!r}, which has no effect on {kind} (its keys: "
                            f"{', '.join(cls._params) or 'none'})")
        known = list(cls._defaults)
        raise TypeError(f"{cls.__name__}() got an unexpected keyword argument {key!r} "
                        f"({_close(key, known)}its keys: {', '.join(known) or 'none'})")

    @classmethod
    def from_dict(cls, spec: Mapping[str, Any]) -> Effect:
        """The effect of a spec dict: the class of its "type" (on a type's own class, that type
        only), with its other keys as the keywords."""
        if not isinstance(spec, Mapping):
            raise TypeError(f"an effect spec is a mapping with a \"type\", not {type(spec).__name__}")
        fields = dict(spec)
        kind = fields.pop("type", None)
        if not isinstance(kind, str):
            raise ValueError(f"an effect spec needs a \"type\" string, got {kind!r}")
        target = _CLASSES.get(kind)
        if target is None:
            raise ValueError(f"unknown effect type {kind!r} ({_close(kind, list(_CLASSES))}'kemra effects' lists "
                             "them)")
        if cls.type and target is not cls:
            raise ValueError(f"{cls.__name__}.from_dict got a spec of type {kind!r}")
        return target(**fields)

    def to_dict(self, *, defaults: bool = True) -> dict[str, Any]:
        """The spec as a plain dict: {"type": ..., key: value, ...} with every key the type uses,
        or with `defaults=False` only the keys whose values differ from the defaults."""
        spec: dict[str, Any] = {"type": self.type}
        for key, value in self._values.items():
            if value is None or (not defaults and _same_key(value) == _same_key(self._defaults[key])):
                continue
            spec[key] = value
        return spec

    # --- the mapping: the spec itself

    def __getitem__(self, key: str) -> Any:
        if key == "type":
            return self.type
        value = self._values[key]
        if value is None:
            raise KeyError(key)
        return value

    def __iter__(self) -> Iterator[str]:
        return iter(self.to_dict())

    def __len__(self) -> int:
        return 1 + sum(value is not None for value in self._values.values())

    # --- a value

    def _key(self) -> tuple[Any, ...]:
        return tuple(_same_key(value) for value in self._values.values())

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        assert isinstance(other, Effect)
        return self._key() == other._key()

    def __hash__(self) -> int:
        return hash((self.type, self._key()))

    def __repr__(self) -> str:
        shown = ", ".join(f"{k}={_shown(v)}" for k, v in self.to_dict(defaults=False).items() if k != "type")
        return f"{type(self).__name__}({shown})"

    def __setattr__(self, name: str, value: Any) -> NoReturn:
        raise AttributeError(f"{type(self).__name__} is immutable: make a new one")

    def __delattr__(self, name: str) -> NoReturn:
        raise AttributeError(f"{type(self).__name__} is immutable")

    def __reduce__(self) -> tuple[Any, ...]:
        return _rebuilt, (type(self), self.to_dict(defaults=False))


def _rebuilt(cls: type[Effect], spec: dict[str, Any]) -> Effect:
    return cls.from_dict(spec)


def _property(key: str, description: str) -> property:
    def get(self: Effect) -> Any:
        return self._values[key]

    return property(get, doc=description)


def _doc(entry: Entry, rates: Mapping[str, str]) -> str:
    """A class's docstring: what `kemra effects TYPE` prints, and what the class leaves out or adds."""
    doc = describe(entry)
    unused = [p.key for p in entry.params if not p.used]
    if unused:
        doc += f"\n\nNot offered here, as they have no effect on this type: {', '.join(unused)}."
    doc += "".join(f"\n\n`{r}`: the rate of an array given as `{k}`, in Hz (none for a file or a number)."
                   for r, k in rates.items())
    return doc


def _make(entry: Entry) -> type[Effect]:
    params = {p.key: p for p in entry.params if p.used}
    rates = {f"{p.key}_rate": p.key for p in entry.params if p.used and p.samples}
    defaults: dict[str, Any] = {}
    for key, p in params.items():
        defaults[key] = int(p.default) if p.integer else float(p.default)
        rate = f"{key}_rate"
        if rate in rates:
            defaults[rate] = None
    name = class_name(entry.name)
    namespace: dict[str, Any] = {
        "__slots__": (), "__module__": __name__, "__qualname__": name,
        "type": entry.name, "entry": entry, "_params": params, "_rates": rates, "_defaults": defaults,
    }
    for key in defaults:
        if hasattr(Effect, key):  # a key named like a method of the mapping would hide it
            raise RuntimeError(f"{entry.name}: key {key!r} is a name of kemra.effects.Effect")
        described = params[key].description if key in params else f"the rate of `{rates[key]}` in Hz, or None"
        namespace[key] = _property(key, described)
    return _EffectType(name, (Effect,), namespace)


_CLASSES: dict[str, type[Effect]] = {name: _make(entry) for name, entry in EFFECTS.items()}
globals().update({cls.__name__: cls for cls in _CLASSES.values()})
__all__ += [cls.__name__ for cls in _CLASSES.values()]


def effect_classes() -> dict[str, type[Effect]]:
    """Effect type -> its class, in the reference table's order."""
    return dict(_CLASSES)
