# SPDX-License-Identifier: BSD-3-Clause
"""Output checksums recorded from the core before internal rewrites.

Any refactor or speed-up of the core must leave every one of these outputs bit-identical. The
input is generated arithmetically (no random generator whose stream might change between NumPy
versions), and each case runs at several block sizes and worker counts. Per-type cases derive from
the reference table; chains through every type are kept with their specs in checksum_chains.json.
`python tests/test_checksums.py --record` adds what is missing (a new type's cases) and leaves every
recorded checksum as it is; after a deliberate change of results, delete the entries concerned first.
"""

from __future__ import annotations

import hashlib
import json
import sys
from pathlib import Path

import numpy as np
import pytest

import _kemra_core
import _kemra_testing
from kemra.chains.reference import EFFECTS

DATA = Path(__file__).with_name("data") / "checksums.json"
CHAINS = Path(__file__).with_name("data") / "checksum_chains.json"
SR = 44100
SPLITS = [(2048, 1), (61, 2), (1, 3)]


def _signal(frames: int, channels: int) -> np.ndarray:
    """Music-like test audio: tones, a decaying burst every 0.2 s and integer-hash noise."""
    n = np.arange(frames, dtype=np.float64)[:, None]
    c = np.arange(channels, dtype=np.float64)[None, :]
    tones = 0.3 * np.sin(2 * np.pi * (220.0 + 110.0 * c) * n / SR) + 0.1 * np.sin(2 * np.pi * 3300.0 * n / SR)
    hashed = ((n.astype(np.uint64) * np.uint64(2654435761) + c.astype(np.uint64) * np.uint64(40503))
              % np.uint64(65521)).astype(np.float64) / 65521.0 - 0.5
    burst = np.exp(-(n % 8820) / 400.0)
    envelope = 0.2 + 0.8 * (n / max(frames, 1))
    return ((tones + 0.5 * hashed * burst) * envelope).astype(np.float32)


def _type_cases() -> dict[str, list[dict]]:
    """Two cases per type, derived from its reference entry: its defaults, and every key moved off its
    default, so that each key's path through the arithmetic counts."""
    cases: dict[str, list[dict]] = {}
    for name, effect in EFFECTS.items():
        cases[f"{name}/defaults"] = [{"type": name}]
        varied: dict = {"type": name}
        for p in effect.params:
            if p.integer:
                varied[p.key] = 3
            elif p.frequency:
                varied[p.key] = p.default * 0.7
            elif p.key.endswith("_db"):
                varied[p.key] = p.default - 7.5 if p.default != 0 else 4.5
            elif p.maximum is not None and p.minimum is not None:
                varied[p.key] = (p.minimum + 3 * p.maximum + p.default) / 5
            else:
                varied[p.key] = p.default * 1.3 + 0.2
        cases[f"{name}/varied"] = [varied]
    return cases


def _current_chains() -> dict[str, list[dict]]:
    """Whole-table chains as the table stands now; recorded once, with their specs (below)."""
    return {"all/defaults": [{"type": name} for name in EFFECTS],
            "all/reversed": [{"type": name} for name in reversed(list(EFFECTS))]}


def _recorded_chains() -> dict[str, list[dict]]:
    """Chains through many types, kept with the specs they were recorded with: a type added later
    joins no recorded chain, so its arrival changes none of their checksums."""
    return json.loads(CHAINS.read_text()) if CHAINS.exists() else {}


def _cases() -> dict[str, list[dict]]:
    return {**_type_cases(), **_recorded_chains()}


def _digest(specs: list[dict], channels: int, block_size: int, workers: int) -> str:
    x = _signal(5000, channels)
    out = _kemra_core.process_pipeline(x, SR, specs, block_size=block_size, workers=workers)
    return hashlib.sha256(np.ascontiguousarray(out).tobytes()).hexdigest()[:32]


def _keys() -> dict[str, tuple[str, int, int, int]]:
    return {f"{case} ch={ch} bs={bs} w={w}": (case, ch, bs, w)
            for case in _cases() for ch in (1, 2, 3) for bs, w in SPLITS}


def _record() -> None:
    """Adds the checksums (and whole-table chains) that are missing; a recorded one is never rewritten,
    so a case whose output changed keeps failing until its entry is deleted on purpose."""
    chains = _recorded_chains()
    new_chains = {case: specs for case, specs in _current_chains().items() if case not in chains}
    if new_chains:
        CHAINS.write_text(json.dumps({**chains, **new_chains}, indent=1, sort_keys=True) + "\n")
    cases = _cases()
    table = json.loads(DATA.read_text()) if DATA.exists() else {}
    added = {key: _digest(cases[case], ch, bs, w) for key, (case, ch, bs, w) in _keys().items() if key not in table}
    DATA.parent.mkdir(exist_ok=True)
    DATA.write_text(json.dumps({**table, **added}, indent=0, sort_keys=True) + "\n")
    print(f"added {len(added)} checksums to {DATA} ({len(table)} already recorded, left as they were)")


@pytest.mark.parametrize("case", sorted(_cases()))
def test_outputs_match_recorded_checksums(case):
    recorded = json.loads(DATA.read_text())
    specs = _cases()[case]
    mismatches = []
    for channels in (1, 2, 3):
        for block_size, workers in SPLITS:
            key = f"{case} ch={channels} bs={block_size} w={workers}"
            assert key in recorded, f"no checksum recorded for {key} (python tests/test_checksums.py --record)"
            if _digest(specs, channels, block_size, workers) != recorded[key]:
                mismatches.append(key)
    assert not mismatches


def test_every_served_type_and_every_recorded_checksum_is_checked():
    """A type the core serves without a reference entry has no cases here, and a recorded checksum
    that no case produces any more (a renamed type, a chain file edited by hand) checks nothing."""
    served = [name for name, _ in _kemra_testing.effect_table()]
    covered = {case.split("/")[0] for case in _type_cases()}
    assert [name for name in served if name not in covered] == [], "served types without checksum cases"
    assert sorted(set(json.loads(DATA.read_text())) - set(_keys())) == []
    assert set(_current_chains()) <= set(_recorded_chains())


def test_record_adds_what_is_missing_and_rewrites_nothing(tmp_path, monkeypatch):
    """Recording after a type was added must not touch the entries already there, even one that
    no longer matches (it has to keep failing until deleted on purpose)."""
    recorded = json.loads(DATA.read_text())
    added, stale = list(EFFECTS)[-2:]  # one type's entries are missing, another's is wrong
    kept = {key: value for key, value in recorded.items() if not key.startswith(f"{added}/")}
    stale = f"{stale}/defaults ch=1 bs=2048 w=1"
    kept[stale] = "0" * 32
    data, chains = tmp_path / "checksums.json", tmp_path / "chains.json"
    data.write_text(json.dumps(kept))
    chains.write_text(CHAINS.read_text())
    monkeypatch.setattr(sys.modules[__name__], "DATA", data)
    monkeypatch.setattr(sys.modules[__name__], "CHAINS", chains)
    _record()
    after = json.loads(data.read_text())
    assert after[stale] == "0" * 32
    assert {key: after[key] for key in kept} == kept
    assert {key: after[key] for key in recorded if key != stale} == {k: v for k, v in recorded.items() if k != stale}
    assert chains.read_text() == CHAINS.read_text()


if __name__ == "__main__":
    if sys.argv[1:] == ["--record"]:
        _record()
