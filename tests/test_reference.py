# SPDX-License-Identifier: BSD-3-Clause
"""The reference table in kemra.chains.reference agrees with the core: names, reading order, defaults, clamps."""

import importlib.util
import math
import re
import sys
from pathlib import Path

import numpy as np
import pytest

import _kemra_testing
from conftest import run
from kemra.chains.reference import EFFECTS, FAMILIES, FAMILY_NOTES, frequency_ceiling

SR = 48000

# What the core's builders read, type by type: (name, [(key, default, kind), ...]).
CORE_TABLE = _kemra_testing.effect_table()
ALL_TYPES = [name for name, _ in CORE_TABLE]

PARAMS = [(name, p) for name, info in EFFECTS.items() for p in info.params]
PARAM_IDS = [f"{name}.{p.key}" for name, p in PARAMS]


@pytest.fixture(scope="module")
def signal():
    """Half a second of stereo material that moves every effect: quiet noise (below the expander,
    gate and upward-compressor thresholds), a loud burst with a 10 kHz tone (compressor, limiter,
    de-esser), silence (releases, echoes), then a decay (transient shaper, gate closing)."""
    rng = np.random.default_rng(99)
    n = SR // 2
    t = np.arange(n) / SR
    level = np.select([t < 0.1, t < 0.25, t < 0.3], [0.002, 0.9, 0.0], 0.5 * np.exp(-(t - 0.3) * 35))
    left = level * rng.uniform(-1, 1, n) + (t >= 0.1) * (t < 0.25) * 0.5 * np.sin(2 * np.pi * 10000 * t)
    right = 0.6 * level * rng.uniform(-1, 1, n) + 0.3 * np.sin(2 * np.pi * 440 * t) * (t < 0.25)
    return np.stack([left, right], axis=1).astype(np.float32)


def test_every_registered_type_has_a_reference_entry_and_no_other_type_has_one():
    """A type added to the registry without its entry (or the reverse) fails here, by name; the
    order must match too, so that listings and docs follow the registry's grouping."""
    assert [n for n in ALL_TYPES if n not in EFFECTS] == [], "registered types without a reference entry"
    assert [n for n in EFFECTS if n not in ALL_TYPES] == [], "reference entries for types the core does not serve"
    assert list(EFFECTS) == ALL_TYPES


def test_table_holds_exactly_the_served_types_with_their_keys_and_defaults():
    """A type, key or default added or changed on one side only fails here."""
    assert list(EFFECTS) == ALL_TYPES
    assert {info.family for info in EFFECTS.values()} == set(FAMILIES)
    for name, keys in CORE_TABLE:
        info = EFFECTS[name]
        assert [key for key, _, _ in keys] == list(info.keys), name
        for (key, default, kind), p in zip(keys, info.params):
            assert kind == ("samples" if p.samples else "int" if p.integer else "float"), (name, key)
            if not p.samples:  # a block of samples has no numeric default in the core
                assert np.float32(default) == np.float32(p.default), (name, key, default, p.default)


@pytest.mark.parametrize("name", ALL_TYPES)
def test_core_reads_the_listed_keys_in_the_listed_order(name, signal):
    """Each value records when the core converts it, so a key the core does not read (a misspelt
    one) or a wrong order shows; the values are the table's defaults, so the result must match
    the spec without keys."""
    read = []

    class Recorder:
        def __init__(self, key, default):
            self.key, self.default = key, default

        def __float__(self):
            read.append(self.key)
            return float(self.default)

        def __index__(self):
            read.append(self.key)
            return int(self.default)

    info = EFFECTS[name]
    spec = {"type": name, **{p.key: Recorder(p.key, p.default) for p in info.params}}
    out = run(signal, spec)
    assert [k for i, k in enumerate(read) if i == 0 or read[i - 1] != k] == list(info.keys)
    assert np.array_equal(out, run(signal, {"type": name}), equal_nan=True)


@pytest.mark.parametrize(("name", "param"), PARAMS, ids=PARAM_IDS)
def test_explicit_default_is_bit_identical_to_absent_key(name, param, signal):
    value = int(param.default) if param.integer else float(param.default)
    reference = run(signal, {"type": name})
    assert np.array_equal(run(signal, {"type": name, param.key: value}), reference, equal_nan=True)


def _clamp_cases():
    """(name, key, value outside the range, the value it must behave as) for every clamp in the table."""
    cases = []
    for name, p in PARAMS:
        cast = int if p.integer else float
        if p.sign_ignored:  # |value| is clamped, so "below the minimum" is inside +-minimum
            cases += [(name, p.key, 0.0, p.minimum), (name, p.key, -p.minimum / 2, p.minimum),
                      (name, p.key, -p.default, p.default), (name, p.key, -0.25, 0.25)]
        elif p.minimum is not None:
            span = max(1.0, abs(p.minimum))
            cases += [(name, p.key, cast(p.minimum - 0.5 * span), cast(p.minimum)),
                      (name, p.key, cast(p.minimum - 1000 * span), cast(p.minimum))]
        if p.maximum is not None:
            span = max(1.0, abs(p.maximum))
            cases += [(name, p.key, cast(p.maximum + 0.5 * span), cast(p.maximum)),
                      (name, p.key, cast(p.maximum + 1000 * span), cast(p.maximum))]
        if p.frequency:
            cases.append((name, p.key, 1e6, frequency_ceiling(SR)))
    return cases


CLAMPS = _clamp_cases()


@pytest.mark.parametrize(("name", "key", "outside", "edge"), CLAMPS,
                         ids=[f"{n}.{k}={v:g}" for n, k, v, _ in CLAMPS])
def test_clamp_behaves_as_the_table_says(name, key, outside, edge, signal):
    out = run(signal, {"type": name, key: outside})
    assert np.array_equal(out, run(signal, {"type": name, key: edge}), equal_nan=True)


def test_every_clamp_kind_is_checked():
    """Guards the case generator: each bounded key yields cases, so a clamp cannot go unchecked."""
    bounded = {(n, p.key) for n, p in PARAMS if p.minimum is not None or p.maximum is not None or p.sign_ignored}
    assert bounded == {(n, k) for n, k, _, _ in CLAMPS}
    assert len(bounded) > 60


@pytest.mark.parametrize("name", [n for n in EFFECTS if EFFECTS[n].stereo_only])
def test_stereo_only_types_leave_mono_unchanged(name, signal):
    mono = np.ascontiguousarray(signal[:, :1])
    assert np.array_equal(run(mono, {"type": name}), mono)


@pytest.mark.parametrize(("name", "param"), [(n, p) for n, p in PARAMS if not p.used],
                         ids=[f"{n}.{p.key}" for n, p in PARAMS if not p.used])
def test_keys_marked_unused_do_not_change_the_output(name, param, signal):
    lo = -math.inf if param.minimum is None else param.minimum
    hi = math.inf if param.maximum is None else param.maximum
    candidates = [param.default * 3 + 2, param.default / 2 - 1, (lo + hi) / 2]
    value = next(v for v in candidates if lo <= v <= hi and v != param.default)
    reference = run(signal, {"type": name})
    assert np.array_equal(run(signal, {"type": name, param.key: value}), reference)


def test_effects_doc_is_generated_from_the_table():
    """docs/effects.md is the generator's output for the current table (regenerate with docs/make_docs.py)."""
    path = Path(__file__).resolve().parents[1] / "docs" / "make_docs.py"
    spec = importlib.util.spec_from_file_location("make_docs", path)
    make_docs = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(make_docs)
    text = make_docs.markdown()
    assert (path.parent / "effects.md").read_text() == text
    for name, info in EFFECTS.items():
        section = text.split(f"### `{name}`\n", 1)[1].split("\n#", 1)[0]
        assert all(f"| `{key}` |" in section for key in info.keys) and (info.keys or "It reads no keys." in section)
        assert info.nonfinite in section
    for family, notes in FAMILY_NOTES.items():
        assert family in FAMILIES and all(note in text for note in notes)
    for pictures in make_docs.PICTURES.values():
        for image, _ in pictures:
            assert (path.parent / "img" / image).is_file(), image


# A default is stated once, where the builder reads the key; the table takes it from the file
# scripts/make_defaults.py writes from the core, and the headers' comments repeat none.
HEADERS = sorted((Path(__file__).resolve().parent.parent / "src" / "effects").rglob("*.hpp"))
_A_DEFAULT = re.compile(r'^\s*//.*"\w+".*\bdefaults? (?:-?\d|in that order)', re.M)


def test_the_defaults_file_is_what_the_core_reads():
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts"))
    try:
        import make_defaults
    finally:
        sys.path.pop(0)
    assert make_defaults.TARGET.read_text() == make_defaults.text(), \
        "python/kemra/chains/defaults.py is stale: run scripts/make_defaults.py"


@pytest.mark.parametrize("header", HEADERS, ids=lambda p: p.name)
def test_header_comments_repeat_no_default(header):
    assert _A_DEFAULT.findall(header.read_text(encoding="utf-8")) == []


def test_types_marked_per_block_are_those_whose_output_follows_the_block_size(signal):
    """The table says which types decide once per block (a run keeps no output of theirs to read
    back, since its last block would fall elsewhere); every other type promises the same bits for
    every block size."""
    import _kemra_core

    follows = [name for name in EFFECTS
               if not np.array_equal(_kemra_core.process_pipeline(signal, SR, [{"type": name}], block_size=64),
                                     _kemra_core.process_pipeline(signal, SR, [{"type": name}], block_size=4096))]
    assert follows == [name for name, info in EFFECTS.items() if info.per_block]
