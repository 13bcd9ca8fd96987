# SPDX-License-Identifier: BSD-3-Clause
"""Recipes: trees of augmentation steps with random parameters, as data.

A recipe is a tree of nodes: `Step` (one effect type of the core, or one of the steps of
`kemra.augment.steps`), `Compose` (its children in order), `OneOf` (one child drawn) and
`SomeOf` (k children drawn, applied in the recipe's order), each applied with a probability `p`.
A step's keys take fixed values or distributions (`uniform`, `log_uniform`, `choice`, `fixed`).
Everything is checked when the recipe is made, against the reference table of the effect types
and the steps' own tables: an unknown type or key, or a range that reaches outside what a key
takes, raises RecipeError naming them. A recipe round-trips through JSON (`to_json`, `from_json`).

Randomness belongs to the recipe: a call draws everything from one `numpy.random.Generator`
made from the recipe's seed and the item's seed (`SeedSequence([recipe_seed, item_seed])`), in
the order of the tree, never from global state. A call is a draw, which yields a record of
plain JSON values (what was applied, in order), followed by the replay of that record; so the
same seeds give the same bits in any thread, process or machine (with the same C library and
packages), and `replay(record, audio, sample_rate)` gives the call's output again.
"""

from __future__ import annotations

# Imported where used: the native modules load when a recipe runs, not when it is built or read;
# difflib only for a misspelling.

import json
import math
import re
import sys
import threading
from collections import deque
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from concurrent.futures import Future, ThreadPoolExecutor
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

from ..chains.effects import Effect
from ..chains.reference import EFFECTS, frequency_ceiling
from .steps import STEPS, STRETCH_MISSING, Key, RecipeError, Sources, StepType, stretched_frames

if TYPE_CHECKING:
    import numpy.typing as npt

    Audio = npt.NDArray[np.float32]
    # A clip drawn: its audio as (frames, channels), whether it came as (frames,), its record, and
    # its plan for the core (None where Python must apply it)
    Drawn = tuple[Audio, bool, dict[str, Any], list[tuple[Any, ...]] | None]

__all__ = ["RecipeError", "Distribution", "fixed", "uniform", "log_uniform", "choice", "Node", "Step", "Compose",
           "OneOf", "SomeOf", "from_dict", "from_json", "load", "step_keys"]

_DISTRIBUTIONS = ("uniform", "log_uniform", "choice", "fixed")

# Clips a thread of `map` takes at a time, at most.
_RUN_CLIPS = 8

# Groups nest at most this deep (far beyond any use), so that walking a recipe never runs out of
# stack; a JSON text may nest its lists and objects at most _JSON_DEPTH deep, enough for that.
_GROUP_DEPTH = 100
_JSON_DEPTH = 256
# More digits than any value needs; Python refuses to convert integers beyond 4300 digits.
_MAX_DIGITS = 400
# The core reads integer keys as 32-bit integers.
_INT_LIMIT = 2**31 - 1


# ---------------------------------------------------------------------------------------------
# Distributions


class Distribution:
    """The values one key of a step takes. Made by `fixed`, `uniform`, `log_uniform`, `choice`."""

    __slots__ = ("kind", "args")

    def __init__(self, kind: str, args: tuple[Any, ...]) -> None:
        self.kind, self.args = kind, args

    def draw(self, rng: np.random.Generator, integer: bool = False) -> Any:
        if self.kind == "fixed":
            return self.args[0]
        if self.kind == "choice":
            return self.args[int(rng.integers(0, len(self.args)))]
        low, high = self.args
        if integer:  # whole numbers from low to high, both included
            return int(rng.integers(int(low), int(high) + 1))
        # low + (high - low) x a double in [0, 1): what Generator.uniform computes, in a third of
        # its time.
        if self.kind == "log_uniform":
            low, high = math.log(low), math.log(high)
            return math.exp(low + (high - low) * rng.random())
        return low + (high - low) * rng.random()

    def sampler(self, integer: bool = False) -> Callable[[np.random.Generator], Any]:
        """`draw` for this key as one function of the generator, its constants worked out once:
        the same values from the same generator, with less of the interpreter per draw."""
        args = self.args
        if self.kind == "fixed":
            value = args[0]
            return lambda rng: value
        if self.kind == "choice":
            count = len(args)
            return lambda rng: args[int(rng.integers(0, count))]
        low, high = args
        if integer:
            first, end = int(low), int(high) + 1
            return lambda rng: int(rng.integers(first, end))
        if self.kind == "log_uniform":
            log_low, log_high = math.log(low), math.log(high)
            log_span = log_high - log_low
            return lambda rng: math.exp(log_low + log_span * rng.random())
        span = high - low
        return lambda rng: low + span * rng.random()

    def values(self) -> tuple[Any, ...]:
        """The values a check must look at: all of a choice, the ends of a range."""
        return self.args

    def to_json(self) -> Any:
        if self.kind == "fixed":
            return self.args[0]
        return {self.kind: list(self.args)}

    def text(self) -> str:
        if self.kind == "fixed":
            return repr(self.args[0])
        return f"{self.kind} {list(self.args)!r}"

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Distribution) and (self.kind, self.args) == (other.kind, other.args)

    def __hash__(self) -> int:
        return hash((self.kind, self.args))

    def __repr__(self) -> str:
        return f"{self.kind}({', '.join(repr(a) for a in self.args)})"


def _plain(value: Any, what: str) -> Any:
    """A JSON scalar: a str, an int or a finite float (NumPy scalars become Python ones)."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (str, int, float, np.integer, np.floating)):
        raise RecipeError(f"{what} must be a number or a word, not {_describe(value)}")
    if isinstance(value, (np.integer, int)):
        if abs(int(value)) > sys.float_info.max:  # no value a key takes, and no float can stand for it
            raise RecipeError(f"{what} must be a finite number, not {_number_text(value)}, beyond the range of "
                              "a double")
        return int(value)
    if isinstance(value, (np.floating, float)):
        if not math.isfinite(value):
            raise RecipeError(f"{what} must be a finite number, not {_number_text(value)}")
        return float(value)
    return value


def _number_text(value: Any) -> str:
    """A number as a message shows it: whole when short, else its start and its count of digits."""
    if isinstance(value, _Beyond):
        return value.text
    if isinstance(value, (float, np.floating)):
        return repr(float(value))
    value = int(value)
    if value.bit_length() > 1000:  # too long to show (or, beyond 4300 digits, to convert)
        return f"a whole number of about {int(value.bit_length() * math.log10(2)) + 1} digits"
    return str(value)


class _Beyond(float):
    """A JSON number beyond a double's range (an overflowing float, or an integer of more than
    _MAX_DIGITS digits), read as an infinity of its sign: refused as a value like any other
    infinity, and shown in messages as it was written."""

    text: str

    def __new__(cls, text: str) -> _Beyond:
        self = super().__new__(cls, "-inf" if text.startswith("-") else "inf")
        digits = text.lstrip("-")
        count = f"{len(digits)} digits" if digits.isdigit() else f"{len(text)} characters"
        self.text = text if len(text) <= 40 else f"{text[:20]}... ({count})"
        return self

    def __repr__(self) -> str:
        return self.text


def fixed(value: Any) -> Distribution:
    """Always `value`."""
    return Distribution("fixed", (_plain(value, "a fixed value"),))


def uniform(low: float, high: float) -> Distribution:
    """Uniform from `low` to `high` (whole numbers, both ends included, for an integer key)."""
    low, high = _plain(low, "uniform's low end"), _plain(high, "uniform's high end")
    if isinstance(low, str) or isinstance(high, str) or not low <= high:
        raise RecipeError(f"uniform needs two numbers, the lower first, not {low!r} and {high!r}")
    if not math.isfinite(float(high) - float(low)):  # a draw would be infinite, or NaN
        raise RecipeError(f"uniform [{low!r}, {high!r}] spans more than a double holds")
    return Distribution("uniform", (low, high))


def log_uniform(low: float, high: float) -> Distribution:
    """Uniform in the logarithm from `low` to `high` (both above 0): for frequencies and times."""
    low, high = _plain(low, "log_uniform's low end"), _plain(high, "log_uniform's high end")
    if isinstance(low, str) or isinstance(high, str) or not 0 < low <= high:
        raise RecipeError(f"log_uniform needs two numbers above 0, the lower first, not {low!r} and {high!r}")
    return Distribution("log_uniform", (low, high))


def choice(values: Sequence[Any]) -> Distribution:
    """One of `values`, each as likely."""
    if isinstance(values, (str, bytes)) or not isinstance(values, Sequence) or not len(values):
        raise RecipeError(f"choice needs a non-empty list of values, not {_describe(values)}")
    return Distribution("choice", tuple(_plain(v, "a value of choice") for v in values))


def _distribution(value: Any) -> Distribution:
    if isinstance(value, Distribution):
        return value
    if isinstance(value, Mapping):
        _refuse_twice(value, "")
        if len(value) != 1 or next(iter(value)) not in _DISTRIBUTIONS:
            raise RecipeError(f"a distribution is an object with one key of {', '.join(_DISTRIBUTIONS)}, "
                              f"not {sorted(value)!r}")
        kind, args = next(iter(value.items()))
        if kind == "fixed":
            return fixed(args)
        if kind == "choice":
            return choice(args)
        if not isinstance(args, Sequence) or isinstance(args, str) or len(args) != 2:
            raise RecipeError(f"{kind} takes a list of two numbers [low, high], not {_describe(args)}")
        return uniform(*args) if kind == "uniform" else log_uniform(*args)
    return fixed(value)


def _describe(value: object) -> str:
    if isinstance(value, Mapping):
        return "an object"
    if isinstance(value, (list, tuple)):
        return "a list"
    return "null" if value is None else f"{type(value).__name__} {value!r}"


# ---------------------------------------------------------------------------------------------
# Keys of the types


def _effect_keys(kind: str) -> tuple[Key, ...]:
    return tuple(Key(p.key, p.default, p.description, minimum=5.0 if p.frequency else p.minimum,
                     maximum=None if p.frequency else p.maximum, integer=p.integer, frequency=p.frequency,
                     unit=p.unit)
                 for p in EFFECTS[kind].params)


def step_keys(kind: str) -> tuple[Key, ...]:
    """The keys a step of type `kind` takes (an effect type's or an augmentation step's)."""
    if kind in STEPS:
        return STEPS[kind].keys
    if kind in EFFECTS:
        return _effect_keys(kind)
    raise RecipeError(_unknown_type(kind))


def _types() -> list[str]:
    return [*EFFECTS, *STEPS]


def _unknown_type(kind: object) -> str:
    import difflib

    close = difflib.get_close_matches(kind, _types(), n=3) if isinstance(kind, str) else []
    hint = f"did you mean {' or '.join(close)}? " if close else ""
    return f"unknown step type {kind!r} ({hint}types: the effect types of 'kemra effects' and {', '.join(STEPS)})"


def _check_value(kind: str, key: Key, dist: Distribution) -> None:
    name = f"{kind}: {key.name!r}"
    values = dist.values()
    if key.text:
        if dist.kind not in ("fixed", "choice") or not all(isinstance(v, str) for v in values):
            raise RecipeError(f"{name} takes a word ({key.range_text()}), not {dist.text()}")
        wrong = [v for v in values if key.words and v not in key.words]
        if wrong:
            raise RecipeError(f"{name}: {wrong[0]!r} is not one of {', '.join(key.words or ())}")
        return
    if any(isinstance(v, str) for v in values):
        raise RecipeError(f"{name} takes a number, not {dist.text()}")
    if key.integer:
        if dist.kind == "log_uniform":
            raise RecipeError(f"{name} takes whole numbers: use uniform or choice, not log_uniform")
        if any(float(v) != int(v) for v in values):
            raise RecipeError(f"{name} takes whole numbers, not {dist.text()}")
        if any(abs(v) > _INT_LIMIT for v in values):
            raise RecipeError(f"{name}: {dist.text()} reaches beyond {_INT_LIMIT}, the largest whole number the core "
                              "reads")
    low, high = min(values), max(values)
    if key.minimum is not None and low < key.minimum:
        raise RecipeError(f"{name}: {dist.text()} reaches {low:g}, outside its range ({key.range_text()})")
    if key.maximum is not None and high > key.maximum:
        raise RecipeError(f"{name}: {dist.text()} reaches {high:g}, outside its range ({key.range_text()})")


def _check_at_rate(kind: str, keys: Mapping[str, Key], values: Mapping[str, Distribution], sample_rate: int) -> None:
    """What a key's values must also be at a sample rate: a design frequency at most 0.499 x the
    rate, and (for the steps run here) a time that is a count of frames at it."""
    for name, dist in values.items():
        key = keys[name]
        if key.frequency:
            ceiling = frequency_ceiling(sample_rate)
            if max(dist.values()) > ceiling:
                raise RecipeError(f"{kind}: {name!r}: {dist.text()} reaches {max(dist.values()):g} Hz, "
                                  f"above 0.499 x {sample_rate} Hz = {ceiling:g} Hz")
        elif key.unit == "ms" and kind in STEPS:
            longest = max(abs(float(v)) for v in dist.values())
            if not math.isfinite(longest * sample_rate / 1000.0):
                shown = "" if dist.kind == "fixed" else f"{dist.text()} reaches "
                raise RecipeError(f"{kind}: {name!r}: {shown}{longest:g} ms is too long to count in frames at "
                                  f"{sample_rate} Hz")


def _check_module(kind: str, module: str) -> None:
    import importlib.util

    if importlib.util.find_spec(module) is None:
        raise RecipeError(STRETCH_MISSING if module == "python_stretch" else f"{kind} needs the {module} package")


def _check_core(kind: str, core_type: str | None, values: Mapping[str, Distribution], sample_rate: int) -> None:
    """The core builds the step's effect type (in a call on no audio) with each key that sizes
    its memory at the end of its range that needs the most: a delay line it cannot hold at this
    rate is refused here rather than by every clip."""
    if core_type is None or core_type not in EFFECTS:
        return
    effect = EFFECTS[core_type]
    spec: dict[str, Any] = {"type": core_type}
    for param in effect.params:
        if param.sizes_memory and not param.samples and param.key in values:
            spec[param.key] = max(values[param.key].values(), key=lambda v: abs(v))
    if len(spec) == 1:
        return
    from _kemra_core import process_pipeline

    try:
        process_pipeline(np.zeros((0, 2 if effect.stereo_only else 1), dtype=np.float32), sample_rate, [spec])
    except (MemoryError, RuntimeError, ValueError) as exc:
        reason = str(exc).splitlines()[0] if str(exc) else type(exc).__name__
        reason = reason.removeprefix(f"{core_type}: ")
        tried = ", ".join(f"{k!r} {v!r}" for k, v in spec.items() if k != "type")
        raise RecipeError(f"{kind}: {tried} at {sample_rate} Hz: {reason}") from None


def _weights(weights: Any, count: int) -> list[float]:
    if isinstance(weights, (str, bytes, Mapping)) or not isinstance(weights, Iterable):
        raise RecipeError(f"one_of: 'weights' is a list of {count} numbers, one for each step, not "
                          f"{_describe(weights)}")
    shown = list(weights)
    if len(shown) != count:
        raise RecipeError(f"one_of: 'weights' must be {count} numbers, one for each step, not {len(shown)}")
    for index, weight in enumerate(shown):
        what = f"one_of: 'weights'[{index}]"
        if isinstance(_plain(weight, what), str):
            raise RecipeError(f"{what} must be a number, not {weight!r}")
        if weight < 0:
            raise RecipeError(f"{what} must be at least 0, not {_number_text(weight)}")
    values = [float(w) for w in shown]
    if not any(values):
        raise RecipeError("one_of: 'weights' are all 0: at least one must be above 0")
    if not math.isfinite(sum(values)):
        raise RecipeError("one_of: 'weights' add up to more than a double holds")
    return values


def _check_record(record: Any, where: str, sample_rate: int) -> None:
    """A step of a record, as a draw writes it: a known type, its keys (every one, for the steps
    beyond the effect types) and what the draw added, each of the right kind and in range."""
    if not isinstance(record, Mapping):
        raise RecipeError(f"{where} is {_describe(record)}, not a record of a step")
    kind = record.get("type")
    if not isinstance(kind, str) or kind not in _types():
        raise RecipeError(f"{where}: {_unknown_type(kind)}")
    step = STEPS.get(kind)
    keys = {k.name: k for k in step_keys(kind)}
    if step is not None:
        keys.update((k.name, k) for k in step.drawn)
    values: dict[str, Distribution] = {}
    try:
        for name, value in record.items():
            if name == "type":
                continue
            key = keys.get(name)
            if key is None:
                raise RecipeError(f"{kind}: unknown key {name!r} in a record (its keys: {', '.join(keys) or 'none'})")
            if key.integer and (isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer))):
                raise RecipeError(f"{kind}: {name!r} must be a whole number, not {_describe(value)}")
            dist = Distribution("fixed", (_plain(value, f"{kind}: {name!r}"),))
            _check_value(kind, key, dist)
            values[name] = dist
        missing = [] if step is None else [name for name in keys if name not in values]
        if missing:
            raise RecipeError(f"{kind}: {missing[0]!r} is missing ({keys[missing[0]].description})")
        _check_at_rate(kind, keys, values, sample_rate)
        _check_core(kind, kind if step is None else step.needs, values, sample_rate)
        if step is not None and step.at_rate is not None:
            step.at_rate({name: dist.values() for name, dist in values.items()}, sample_rate)
    except RecipeError as exc:
        raise RecipeError(f"{where}: {exc}") from None


def _check_drawn(records: Sequence[Mapping[str, Any]], frames: int, sample_rate: int, sources: Sources) -> None:
    """What each step of a record (each already checked alone) drew, against the clip and the
    folders: a file of its folder, a place in the noise that a draw for a clip of this length
    gives, and a stretch's length worked out from the length before it."""
    for index, record in enumerate(records):
        kind = str(record["type"])
        try:
            if kind in ("impulse_response", "background_noise"):
                folder, name = str(record["folder"]), str(record["file"])
                if name not in sources.files(folder, kind):
                    raise RecipeError(f"{kind}: 'file' {name!r} is not an audio file of the folder {folder!r}")
                if kind == "background_noise":
                    noise_frames = len(sources.audio(folder, name, sample_rate))
                    start, places = int(record["start_frame"]), max(1, noise_frames - frames + 1)
                    if start >= places:
                        raise RecipeError(f"{kind}: 'start_frame' {start} is not a place a draw gives: {name!r} has "
                                          f"{noise_frames} frames at {sample_rate} Hz, so a clip of {frames} starts "
                                          f"below {places}")
            elif kind == "shift":
                shifted = int(round(float(record["fraction"]) * frames))
                if int(record["shift_frames"]) != shifted:
                    raise RecipeError(f"{kind}: 'shift_frames' {record['shift_frames']} is not {shifted}, "
                                      f"{record['fraction']!r} of {frames} frames")
            elif kind == "time_stretch":
                stretched = stretched_frames(frames, float(record["rate"]))
                if int(record["frames"]) != stretched:
                    raise RecipeError(f"{kind}: 'frames' {record['frames']} is not {stretched}, the length of "
                                      f"{frames} frames at rate {record['rate']!r}")
                frames = stretched
        except RecipeError as exc:
            raise RecipeError(f"steps[{index}]: {exc}") from None


# ---------------------------------------------------------------------------------------------
# Nodes


_THREAD = threading.local()


def _generator(recipe_seed: int, seed: int) -> np.random.Generator:
    """The generator of one draw: PCG64 seeded from SeedSequence([recipe_seed, seed]). The core
    works the state out (in a tenth of the time NumPy's seeding takes) and each thread's one
    generator takes it; a draw uses it to the end before the next draw in that thread starts."""
    if recipe_seed >> 64 or seed >> 64:
        return np.random.Generator(np.random.PCG64(np.random.SeedSequence([recipe_seed, seed])))
    from _kemra_stream import pcg64_seeded

    generator = getattr(_THREAD, "generator", None)
    if generator is None:
        generator = _THREAD.generator = np.random.Generator(np.random.PCG64(0))
    state_high, state_low, inc_high, inc_low = pcg64_seeded(recipe_seed, seed)
    generator.bit_generator.state = {"bit_generator": "PCG64",
                                     "state": {"state": state_high << 64 | state_low, "inc": inc_high << 64 | inc_low},
                                     "has_uint32": 0, "uinteger": 0}
    return generator


class _Drawing:
    """What one draw walks the tree with."""

    def __init__(self, rng: np.random.Generator, frames: int, channels: int, sample_rate: int,
                 sources: Sources) -> None:
        self.rng, self.frames, self.channels, self.sample_rate, self.sources = rng, frames, channels, sample_rate, sources
        self.records: list[dict[str, Any]] = []


def _seed(value: Any, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 0:
        raise RecipeError(f"{what} must be a whole number of at least 0, not {value!r}")
    return int(value)


def _probability(p: Any) -> float:
    if isinstance(p, bool) or not isinstance(p, (int, float, np.integer, np.floating)) or not 0.0 <= p <= 1.0:
        raise RecipeError(f"'p' is a probability from 0 to 1, not {p!r}")
    return float(p)


def _as_audio(audio: Any) -> tuple[Audio, bool]:
    data = np.ascontiguousarray(audio, dtype=np.float32)
    if data.ndim == 1:
        return data[:, None], True
    if data.ndim != 2 or data.shape[1] < 1:
        raise ValueError(f"audio is a (frames,) or (frames, channels) array, not one of shape {data.shape}")
    return data, False


class Node:
    """What every node of a recipe offers; any node can be the root of a recipe.

    `node(audio, sample_rate, seed=...)` augments one clip: a float32 array of shape (frames,) or
    (frames, channels), returned with its shape (only `time_stretch` changes the frame count).
    With `return_parameters=True` it returns `(output, record)`, `record` a dict of plain JSON
    values whose "steps" list what was applied; `replay(record, audio, sample_rate)` applies them
    again. `map` augments many clips on threads. `seed` is the recipe's own seed.
    """

    p: float
    seed: int
    depth = 0  # how deeply groups nest in this node (0 for a step)
    name = "recipe"  # what messages call the recipe: from_dict's `where` (a file's path, for load)

    def __init__(self, p: float = 1.0, seed: int = 0) -> None:
        self.p = _probability(p)
        self.seed = _seed(seed, "a recipe's seed")
        self._sources = Sources()
        self._rates_checked: set[int] = set()

    # --- the tree

    def _walk(self, drawing: _Drawing) -> None:
        raise NotImplementedError

    def _check_rate(self, sample_rate: int, where: str, sources: Sources) -> None:
        raise NotImplementedError

    def _body(self) -> dict[str, Any]:
        raise NotImplementedError

    def _applies(self, rng: np.random.Generator) -> bool:
        if self.p >= 1.0:
            return True
        return self.p > 0.0 and float(rng.random()) < self.p

    # --- calls

    def draw(self, frames: int, channels: int, sample_rate: int, *, seed: int = 0) -> dict[str, Any]:
        """The record of what a call on a clip of `frames` x `channels` would apply, without
        processing anything (impulse responses and noises are read, to know their lengths)."""
        seed = _seed(seed, "an item's seed")
        sample_rate = _seed(sample_rate, "sample_rate")
        if sample_rate not in self._rates_checked:
            self.check(sample_rate)
        rng = _generator(self.seed, seed)
        drawing = _Drawing(rng, frames, channels, sample_rate, self._sources)
        self._walk(drawing)
        return {"recipe_seed": self.seed, "seed": seed, "steps": drawing.records}

    def check(self, sample_rate: int, *, where: str | None = None) -> None:
        """Checks everything the recipe can draw for clips at `sample_rate`, before any clip:
        every value of every step's range (a design frequency up to 0.499 x the rate, a time
        that is a count of frames at it, a delay line the core can hold at it), every folder
        drawn from (it exists and holds audio files whose headers read) and the packages the
        steps need. Raises RecipeError naming the place (`where` names the recipe, by default its
        `name`); a call checks its rate this way the first time it meets it."""
        sample_rate = _seed(sample_rate, "sample_rate")
        self._check_rate(sample_rate, self.name if where is None else where, self._sources)
        self._rates_checked.add(sample_rate)

    def __call__(self, audio: Any, sample_rate: int, *, seed: int = 0, return_parameters: bool = False) -> Any:
        return self._applied(self._drawn(audio, sample_rate, seed), sample_rate, return_parameters)

    def _drawn(self, audio: Any, sample_rate: int, seed: int) -> tuple[Audio, bool, dict[str, Any]]:
        data, mono = _as_audio(audio)
        return data, mono, self.draw(len(data), data.shape[1], sample_rate, seed=seed)

    def _applied(self, drawn: tuple[Audio, bool, dict[str, Any]], sample_rate: int, return_parameters: bool) -> Any:
        data, mono, record = drawn
        out = _apply(record["steps"], data, sample_rate, self._sources)
        out = out[:, 0] if mono else out
        return (out, record) if return_parameters else out

    def _planned(self, drawn: tuple[Audio, bool, dict[str, Any]],
                 sample_rate: int) -> Drawn:
        data, mono, record = drawn
        return data, mono, record, _plan(record["steps"], data.shape, sample_rate, self._sources)

    def replay(self, parameters: Mapping[str, Any] | Sequence[Mapping[str, Any]], audio: Any,
               sample_rate: int) -> Audio:
        """Applies a record of a call (or its list of "steps") to `audio`: the call's output."""
        steps = parameters.get("steps") if isinstance(parameters, Mapping) else parameters
        if isinstance(steps, (str, bytes, Mapping)) or not isinstance(steps, Iterable):
            raise RecipeError(f"a record's \"steps\" is a list of the steps applied, not {_describe(steps)}")
        steps = list(steps)
        data, mono = _as_audio(audio)
        sample_rate = _seed(sample_rate, "sample_rate")
        for index, record in enumerate(steps):
            _check_record(record, f"steps[{index}]", sample_rate)
        _check_drawn(steps, len(data), sample_rate, self._sources)
        out = _apply(steps, data, sample_rate, self._sources)
        return out[:, 0] if mono else out

    def map(self, items: Any, sample_rate: int, *, seeds: Iterable[int] | None = None, workers: int = 1,
            return_parameters: bool = False) -> list[Any]:
        """Augments every clip of `items` (an array whose first axis counts the clips, or any
        iterable of clips) on `workers` threads; returns the outputs (or (output, record) pairs)
        in the order of the clips. `seeds` gives each clip its seed (default 0, 1, 2, ...); the
        outputs do not depend on `workers`."""
        clips = [items[i] for i in range(len(items))] if isinstance(items, np.ndarray) else list(items)
        chosen = list(range(len(clips))) if seeds is None else [_seed(s, "an item's seed") for s in seeds]
        if len(chosen) != len(clips):
            raise ValueError(f"{len(chosen)} seeds for {len(clips)} clips")

        count = len(clips)
        if count < 2:
            return [self(clips[i], sample_rate, seed=chosen[i], return_parameters=return_parameters)
                    for i in range(count)]

        def drawn(start: int, end: int) -> list[Drawn]:
            return [self._planned(self._drawn(clips[i], sample_rate, chosen[i]), sample_rate) for i in range(start, end)]

        def finished(run: list[Drawn], planned_outputs: Iterable[Audio], others: Iterable[Any]) -> list[Any]:
            """The run's results in order, from the outputs of its plans and the results of its
            other clips, each in the order of the run."""
            planned, other = iter(planned_outputs), iter(others)
            results = []
            for _, mono, record, plan in run:
                if plan is None:
                    results.append(next(other))
                    continue
                out = next(planned)
                out = out[:, 0] if mono else out
                results.append((out, record) if return_parameters else out)
            return results

        def applied(run: list[Drawn]) -> list[Any]:
            return [self._applied((data, mono, record), sample_rate, return_parameters)
                    for data, mono, record, plan in run if plan is None]

        # A clip's record is drawn and turned into a plan of the core's steps, and a run of a few
        # clips' plans goes to the core in one call, which releases the interpreter lock once (a
        # clip with a step only Python applies is applied as a call would apply it).
        if workers <= 1:
            from _kemra_stream import run_plans

            outputs: list[Any] = []
            for start in range(0, count, _RUN_CLIPS):
                run = drawn(start, min(start + _RUN_CLIPS, count))
                plans = [(data, plan) for data, _, _, plan in run if plan is not None]
                outputs.extend(finished(run, run_plans(plans, sample_rate) if plans else (), applied(run)))
            return outputs

        # With more workers, the calling thread draws (Python work, which holds the lock) and hands
        # the runs' plans to threads of the core, which run them without ever taking the lock; the
        # rare clips only Python can apply go to a pool of Python threads. A few runs per worker
        # are drawn ahead, no more, so memory stays that of a few clips.
        from _kemra_stream import PlanPool

        size = max(1, min(_RUN_CLIPS, count // (4 * workers)))
        outputs = []
        ahead: deque[tuple[list[Drawn], int | None, Future[list[Any]] | None]] = deque()
        python_pool: ThreadPoolExecutor | None = None

        def take(run: list[Drawn], ticket: int | None, future: Future[list[Any]] | None) -> list[Any]:
            return finished(run, core_pool.take(ticket) if ticket is not None else (),
                            future.result() if future is not None else ())

        core_pool = PlanPool(workers)
        try:
            for start in range(0, count, size):
                if len(ahead) >= 4 * workers:
                    outputs.extend(take(*ahead.popleft()))
                run = drawn(start, min(start + size, count))
                plans = [(data, plan) for data, _, _, plan in run if plan is not None]
                future = None
                if len(plans) < len(run):
                    if python_pool is None:
                        python_pool = ThreadPoolExecutor(max_workers=workers)
                    future = python_pool.submit(applied, run)
                ahead.append((run, core_pool.submit(plans, sample_rate) if plans else None, future))
            while ahead:
                outputs.extend(take(*ahead.popleft()))
        finally:
            core_pool.close()
            if python_pool is not None:
                python_pool.shutdown(cancel_futures=True)
        return outputs

    # --- data

    def to_dict(self) -> dict[str, Any]:
        """The recipe as plain JSON values, with its seed."""
        return {"seed": self.seed, **self._body()}

    def to_json(self, indent: bool = True) -> str:
        """The recipe as JSON text: a group's steps one a line (or all on one line)."""
        return _pretty(self.to_dict()) if indent else json.dumps(self.to_dict())

    def save(self, path: str | Path) -> None:
        Path(path).write_text(self.to_json() + "\n", encoding="utf-8")

    def _p(self) -> dict[str, Any]:
        return {} if self.p == 1.0 else {"p": self.p}

    def __eq__(self, other: object) -> bool:
        return type(other) is type(self) and self.to_dict() == other.to_dict()

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return f"{type(self).__name__}.from_json({self.to_json(False)!r})"

    def __getstate__(self) -> dict[str, Any]:
        # What was read from the folders stays behind: another process reads its own, and checks
        # the rates it meets again (its folders and packages may differ).
        state = dict(self.__dict__)
        state.pop("_sources", None)
        state.pop("_rates_checked", None)
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)
        self._sources = Sources()
        self._rates_checked = set()


class Step(Node):
    """One step: an effect type of the core (any key of `kemra effects TYPE`) or one of the steps
    of `kemra.augment.steps` (`kemra.augment.STEPS`), with its keys' values or distributions:
    `Step("lowpass", p=0.5, frequency_hz=log_uniform(500, 4000), q=0.7)`.

    A typed effect stands for its type with its values fixed: `Step(Lowpass(q=0.7), p=0.5,
    frequency_hz=log_uniform(500, 4000))` is the step above (keywords given here take the
    place of the effect's values), and a group takes `Lowpass(q=0.7)` itself as `Step(Lowpass(q=0.7))`.
    """

    def __init__(self, type: str | Effect, *, p: float = 1.0, seed: int = 0, **values: Any) -> None:
        super().__init__(p, seed)
        if isinstance(type, Effect):
            values = {**_fixed_values(type), **values}
            type = type.type
        if not isinstance(type, str) or type not in _types():
            raise RecipeError(_unknown_type(type))
        self.type = type
        self.kind: StepType | None = STEPS.get(type)
        self.keys = {k.name: k for k in step_keys(type)}
        self.values: dict[str, Distribution] = {}
        for name, value in values.items():
            key = self.keys.get(name)
            if key is None:
                raise RecipeError(self._unknown_key(name))
            if self.kind is None and not EFFECTS[type].param(name).used:
                raise RecipeError(f"{type}: {name!r} has no effect on this type")
            try:
                dist = _distribution(value)
            except RecipeError as exc:
                raise RecipeError(f"{type}: {name!r}: {exc}") from None
            _check_value(type, key, dist)
            if key.integer:  # 2.0 is taken as 2: the core reads an integer key as an integer only
                dist = Distribution(dist.kind, tuple(int(v) for v in dist.args))
            self.values[name] = dist
        missing = [k.name for k in self.keys.values() if k.default is None and k.name not in self.values]
        if missing:
            raise RecipeError(f"{type}: {missing[0]!r} must be given ({self.keys[missing[0]].description})")
        self._defaults = {} if self.kind is None else {k.name: k.default for k in self.kind.keys}
        self._samplers = self._make_samplers()

    def _make_samplers(self) -> tuple[tuple[str, Callable[[np.random.Generator], Any]], ...]:
        # What a draw walks through, worked out once: a recipe is drawn from once per clip.
        return tuple((name, dist.sampler(self.keys[name].integer)) for name, dist in self.values.items())

    def __getstate__(self) -> dict[str, Any]:
        state = super().__getstate__()
        state.pop("_samplers", None)  # functions made here: made again where the step arrives
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        super().__setstate__(state)
        self._samplers = self._make_samplers()

    def _unknown_key(self, name: str) -> str:
        import difflib

        close = difflib.get_close_matches(name, list(self.keys), n=1)
        hint = f"did you mean {close[0]!r}? " if close else ""
        known = ", ".join(self.keys) or "none"
        return f"{self.type}: unknown key {name!r} ({hint}its keys: {known})"

    def _check_rate(self, sample_rate: int, where: str, sources: Sources) -> None:
        try:
            _check_at_rate(self.type, self.keys, self.values, sample_rate)
            if self.kind is not None and self.kind.module is not None:
                _check_module(self.type, self.kind.module)
            for name, dist in self.values.items():
                if self.keys[name].words == ():  # a folder drawn from
                    for folder in dist.values():
                        sources.check_folder(str(folder), self.type)
            _check_core(self.type, self.type if self.kind is None else self.kind.needs, self.values, sample_rate)
            if self.kind is not None and self.kind.at_rate is not None:
                self.kind.at_rate({name: dist.values() for name, dist in self.values.items()}, sample_rate)
        except RecipeError as exc:
            raise RecipeError(f"{where}: {exc}") from None

    def _walk(self, drawing: _Drawing) -> None:
        rng = drawing.rng
        p = self.p
        if p < 1.0 and not (p > 0.0 and rng.random() < p):  # what _applies decides, inline
            return
        if self.kind is None:
            record = {"type": self.type}
            for name, sample in self._samplers:
                record[name] = sample(rng)
            drawing.records.append(record)
            return
        values = dict(self._defaults)
        for name, sample in self._samplers:
            values[name] = sample(rng)
        record = self.kind.draw(values, rng, drawing.frames, drawing.sample_rate, drawing.sources)
        if self.type == "time_stretch":
            drawing.frames = int(record["frames"])
        drawing.records.append({"type": self.type, **record})

    def _body(self) -> dict[str, Any]:
        return {"type": self.type, **self._p(), **{k: d.to_json() for k, d in self.values.items()}}


def _fixed_values(effect: Effect) -> dict[str, Any]:
    """A typed effect's values as a step's fixed values: those that differ from the defaults (the
    step's record and JSON stay as short as the effect's repr)."""
    values = effect.to_dict(defaults=False)
    del values["type"]
    for key, value in values.items():
        if hasattr(value, "__array__"):
            raise RecipeError(f"{effect.type}: {key!r} is an array of samples, which a recipe cannot hold "
                              "(the impulse_response step draws responses from a folder)")
    return values


class _Group(Node):
    label = ""

    def __init__(self, steps: Iterable[Node | Effect], p: float = 1.0, seed: int = 0) -> None:
        super().__init__(p, seed)
        self.steps = [Step(step) if isinstance(step, Effect) else step for step in steps]
        for index, step in enumerate(self.steps):
            if not isinstance(step, Node):
                raise RecipeError(f"{self.label}[{index}] is {_describe(step)}, not a step or a group of steps")
        self.depth = 1 + max((step.depth for step in self.steps), default=0)
        if self.depth > _GROUP_DEPTH:
            raise RecipeError(f"{self.label}: groups nested more than {_GROUP_DEPTH} deep")

    def _check_rate(self, sample_rate: int, where: str, sources: Sources) -> None:
        for index, step in enumerate(self.steps):
            step._check_rate(sample_rate, f"{where}.{self.label}[{index}]", sources)

    def _children(self) -> list[dict[str, Any]]:
        return [step._body() for step in self.steps]


class Compose(_Group):
    """Its steps, one after the other (each with its own `p`)."""

    label = "compose"

    def _walk(self, drawing: _Drawing) -> None:
        if self._applies(drawing.rng):
            for step in self.steps:
                step._walk(drawing)

    def _body(self) -> dict[str, Any]:
        return {"compose": self._children(), **self._p()}


class OneOf(_Group):
    """One of its steps, drawn with `weights` (default: each as likely)."""

    label = "one_of"

    def __init__(self, steps: Iterable[Node | Effect], p: float = 1.0, seed: int = 0,
                 weights: Sequence[float] | None = None) -> None:
        super().__init__(steps, p, seed)
        if not self.steps:
            raise RecipeError("one_of needs at least one step")
        self.weights: list[float] | None = None
        if weights is not None:
            self.weights = _weights(weights, len(self.steps))

    def _walk(self, drawing: _Drawing) -> None:
        if not self._applies(drawing.rng):
            return
        if self.weights is None:
            index = int(drawing.rng.integers(0, len(self.steps)))
        else:
            total = sum(self.weights)
            index = int(drawing.rng.choice(len(self.steps), p=[w / total for w in self.weights]))
        self.steps[index]._walk(drawing)

    def _body(self) -> dict[str, Any]:
        weights = {} if self.weights is None else {"weights": self.weights}
        return {"one_of": self._children(), **weights, **self._p()}


class SomeOf(_Group):
    """`k` of its steps (or a count drawn from `k` = (low, high), both included), drawn without
    repeats and applied in the recipe's order."""

    label = "some_of"

    def __init__(self, k: int | Sequence[int], steps: Iterable[Node | Effect], p: float = 1.0, seed: int = 0) -> None:
        super().__init__(steps, p, seed)
        bounds = (k, k) if not isinstance(k, Sequence) else tuple(k)
        if len(bounds) != 2 or not all(isinstance(b, int) and not isinstance(b, bool) for b in bounds) \
                or not 0 <= bounds[0] <= bounds[1] <= len(self.steps):
            raise RecipeError(f"some_of: 'k' must be a count, or [low, high], from 0 to its {len(self.steps)} "
                              f"steps, not {k!r}")
        self.k: tuple[int, int] = (int(bounds[0]), int(bounds[1]))

    def _walk(self, drawing: _Drawing) -> None:
        if not self._applies(drawing.rng):
            return
        low, high = self.k
        count = low if low == high else int(drawing.rng.integers(low, high + 1))
        chosen = sorted(int(i) for i in drawing.rng.choice(len(self.steps), size=count, replace=False))
        for index in chosen:
            self.steps[index]._walk(drawing)

    def _body(self) -> dict[str, Any]:
        k: Any = self.k[0] if self.k[0] == self.k[1] else list(self.k)
        return {"some_of": self._children(), "k": k, **self._p()}


_GROUPS = ("compose", "one_of", "some_of")


def _pretty(data: Any, depth: int = 0) -> str:
    if not isinstance(data, dict) or not any(g in data for g in _GROUPS):
        return json.dumps(data)
    pad = "  " * (depth + 1)
    fields = []
    for key, value in data.items():
        if key in _GROUPS:
            inner = ",\n".join(pad + "  " + _pretty(child, depth + 2) for child in value)
            fields.append(f"{pad}{json.dumps(key)}: [\n{inner}\n{pad}]" if value else f"{pad}{json.dumps(key)}: []")
        else:
            fields.append(f"{pad}{json.dumps(key)}: {json.dumps(value)}")
    return "{\n" + ",\n".join(fields) + "\n" + "  " * depth + "}"


# ---------------------------------------------------------------------------------------------
# Applying a record


def _parts(records: Sequence[Any], sample_rate: int, channels: int,
           sources: Sources) -> Iterator[list[dict[str, Any]] | tuple[Mapping[str, Any], StepType]]:
    """The steps of a record in order, checked one by one as they come: each run of effect types
    and of steps that run in the core as one list of specs for the core, each other step as its
    record and its kind. (No step changes the channel count.)"""
    specs: list[dict[str, Any]] = []
    for index, record in enumerate(records):
        if not isinstance(record, Mapping):
            raise RecipeError(f"steps[{index}] is {_describe(record)}, not a record of a step")
        kind = record.get("type")
        step = STEPS.get(kind) if isinstance(kind, str) else None
        if step is None:
            if not isinstance(kind, str) or kind not in EFFECTS:
                raise RecipeError(f"steps[{index}]: {_unknown_type(kind)}")
            specs.append(dict(record))
        elif step.apply is None:
            assert step.spec is not None
            specs.append(step.spec(record, sample_rate, channels, sources))
        else:
            if specs:
                yield specs
                specs = []
            yield record, step
    if specs:
        yield specs


def _apply(records: Sequence[Any], audio: Audio, sample_rate: int, sources: Sources) -> Audio:
    """The steps of a record applied in order; effect types (and the steps that run in the
    core) go to the core together, one call for each run of them."""
    from _kemra_core import process_pipeline

    out = audio
    for part in _parts(records, sample_rate, audio.shape[1], sources):
        if isinstance(part, list):
            out = process_pipeline(out, sample_rate, part)
        else:
            record, step = part
            assert step.apply is not None
            out = step.apply(record, out, sample_rate, sources)
    return out if out is not audio else audio.copy()


def _plan(records: Sequence[Any], shape: tuple[int, ...], sample_rate: int,
          sources: Sources) -> list[tuple[Any, ...]] | None:
    """The steps of a drawn record as `_kemra_stream.run_plans` runs them, with the bits `_apply`
    gives: the same runs of specs for the core, and its masks and noises. None where a step can
    only be applied in Python, or needs to see the audio the steps before it made."""
    frames, channels = shape
    plan: list[tuple[Any, ...]] = []
    for part in _parts(records, sample_rate, channels, sources):
        if isinstance(part, list):
            plan.append(("chain", part))
            continue
        record, step = part
        entry = step.plan(record, frames, channels, sample_rate, sources) if step.plan is not None else None
        if entry is None:
            return None
        if entry:
            plan.append(entry)
    return plan


# ---------------------------------------------------------------------------------------------
# From data


class _Twice(dict[str, Any]):
    """A JSON object that gave a key twice (holding the last value, as JSON readers do), read so
    that the recipe can refuse it where it stands."""

    twice = ""


def _object(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    result = dict(pairs)
    if len(result) == len(pairs):
        return result
    seen: set[str] = set()
    for key, _ in pairs:
        if key in seen:
            break
        seen.add(key)
    twice = _Twice(result)
    twice.twice = key
    return twice


def _refuse_twice(data: Any, where: str) -> None:
    # A key given twice silently keeps its last value; in a recipe that hides a mistake.
    if isinstance(data, _Twice):
        raise RecipeError(f"{where}key {data.twice!r} is given twice in one object")


def _integer(text: str) -> int | float:
    return _Beyond(text) if len(text.lstrip("-")) > _MAX_DIGITS else int(text)


def _float(text: str) -> float:
    value = float(text)
    return value if math.isfinite(value) else _Beyond(text)


_BRACKETS = re.compile(r'"[^"\\]*(?:\\.[^"\\]*)*"|[\[\]{}]')


def _too_deep(text: str) -> str | None:
    """Where `text` nests lists and objects more than _JSON_DEPTH deep ("line L, column C"), if
    it does: found before parsing, which would otherwise run out of stack."""
    depth = 0
    for match in _BRACKETS.finditer(text):
        bracket = match.group()
        if bracket in ("[", "{"):
            depth += 1
            if depth > _JSON_DEPTH:
                start = match.start()
                line = text.count("\n", 0, start) + 1
                return f"line {line}, column {start - text.rfind('\n', 0, start)}"
        elif bracket in ("]", "}"):
            depth -= 1
    return None


def _group_depth(data: Any) -> int:
    """How deeply groups nest in a recipe's data, counted without recursion (up to one more than
    allowed)."""
    deepest = 0
    stack = [(data, 0)]
    while stack:
        node, depth = stack.pop()
        children = node if isinstance(node, list) else None
        if isinstance(node, Mapping):
            children = next((node[g] for g in _GROUPS if g in node), None)
        if not isinstance(children, list):
            continue
        deepest = max(deepest, depth + 1)
        if deepest > _GROUP_DEPTH:
            break
        stack.extend((child, depth + 1) for child in children)
    return deepest


def from_dict(data: Any, *, where: str = "recipe") -> Node:
    """The recipe a dict (or list) of plain JSON values describes; RecipeError names the place."""
    seed = 0
    _refuse_twice(data, f"{where}: ")
    if _group_depth(data) > _GROUP_DEPTH:
        raise RecipeError(f"{where}: groups nested more than {_GROUP_DEPTH} deep")
    if isinstance(data, Mapping) and "seed" in data:
        data = dict(data)
        seed = data.pop("seed")
    node = _node(data, where)
    node.seed = _seed(seed, f"{where}: 'seed'")
    node.name = where
    return node


def _node(data: Any, where: str) -> Node:
    if isinstance(data, Effect):  # a typed effect in a recipe given as data: its fixed step
        try:
            return Step(data)
        except RecipeError as exc:
            raise RecipeError(f"{where}: {exc}") from None
    if isinstance(data, list):
        data = {"compose": data}
    if not isinstance(data, Mapping):
        raise RecipeError(f"{where}: a step is an object with a \"type\", or a group (compose, one_of, some_of), "
                          f"not {_describe(data)}")
    _refuse_twice(data, f"{where}: ")
    fields = dict(data)
    if "seed" in fields:
        raise RecipeError(f"{where}: 'seed' belongs to the whole recipe, at its top")
    groups = [g for g in ("compose", "one_of", "some_of") if g in fields]
    try:
        if len(groups) + ("type" in fields) > 1:
            both = groups + (["type"] if "type" in fields else [])
            raise RecipeError(f"an object is one step or one group, not {' and '.join(both)}")
        p = fields.pop("p", 1.0)
        if not groups:
            if "type" not in fields:
                raise RecipeError("a step needs a \"type\" (or a group: compose, one_of, some_of)")
            kind = fields.pop("type")
            if not isinstance(kind, str):
                raise RecipeError(f"\"type\" must be a string, not {_describe(kind)}")
            return Step(kind, p=p, **fields)
        group = groups[0]
        children = fields.pop(group)
        if not isinstance(children, list):
            raise RecipeError(f"{group!r} holds a list of steps, not {_describe(children)}")
        steps = [_node(child, f"{where}.{group}[{i}]") for i, child in enumerate(children)]
        allowed = {"compose": set(), "one_of": {"weights"}, "some_of": {"k"}}[group]
        extra = sorted(set(fields) - allowed)
        if extra:
            raise RecipeError(f"{group}: unknown key {extra[0]!r}" + (f" (it takes {', '.join(sorted(allowed))} and p)"
                                                                   if allowed else " (it takes p)"))
        if group == "compose":
            return Compose(steps, p=p)
        if group == "one_of":
            return OneOf(steps, p=p, weights=fields.get("weights"))
        if "k" not in fields:
            raise RecipeError("some_of needs 'k', a count or [low, high]")
        return SomeOf(fields["k"], steps, p=p)
    except RecipeError as exc:
        if str(exc).startswith(where):
            raise
        raise RecipeError(f"{where}: {exc}") from None


def from_json(text: str, *, where: str = "recipe") -> Node:
    """The recipe of a JSON text."""
    if isinstance(text, (bytes, bytearray)):
        text = bytes(text).decode("utf-8", "replace")
    deep = _too_deep(text)
    if deep is not None:
        raise RecipeError(f"{where}: lists and objects nested more than {_JSON_DEPTH} deep ({deep})")
    try:
        data = json.loads(text, object_pairs_hook=_object, parse_int=_integer, parse_float=_float)
    except json.JSONDecodeError as exc:
        raise RecipeError(f"{where}: not valid JSON: {exc.msg} (line {exc.lineno}, column {exc.colno})") from None
    except RecursionError:  # a caller already deep in its stack
        raise RecipeError(f"{where}: lists and objects nested too deeply") from None
    return from_dict(data, where=where)


def load(path: str | Path) -> Node:
    """The recipe of a JSON file."""
    try:
        text = Path(path).read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as exc:
        raise RecipeError(f"{path}: cannot read the recipe: {getattr(exc, 'strerror', None) or exc}") from None
    return from_json(text, where=str(path))
