# SPDX-License-Identifier: BSD-3-Clause
"""Output checksums recorded from the core before internal rewrites.

Any refactor or speed-up of the core must leave every one of these outputs bit-identical. The
input is generated arithmetically (no random generator whose stream might change between NumPy
versions), and each case runs at several block sizes and worker counts. To record afresh after a
deliberate change of results: `python tests/test_checksums.py --record`.
"""

from __future__ import annotations

import hashlib
import json
import sys
from pathlib import Path

import numpy as np
import pytest

import _kemra_core
from kemra.reference import EFFECTS

DATA = Path(__file__).with_name("data") / "checksums.json"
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


def _cases() -> dict[str, list[dict]]:
    cases: dict[str, list[dict]] = {}
    for name, effect in EFFECTS.items():
        cases[f"{name}/defaults"] = [{"type": name}]
        # Every key moved off its default, so that each one's path through the arithmetic counts.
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
    cases["all/defaults"] = [{"type": name} for name in EFFECTS]
    cases["all/reversed"] = [{"type": name} for name in reversed(list(EFFECTS))]
    return cases


def _digest(specs: list[dict], channels: int, block_size: int, workers: int) -> str:
    x = _signal(5000, channels)
    out = _kemra_core.process_pipeline(x, SR, specs, block_size=block_size, workers=workers)
    return hashlib.sha256(np.ascontiguousarray(out).tobytes()).hexdigest()[:32]


def _keys():
    for case in _cases():
        for channels in (1, 2, 3):
            for block_size, workers in SPLITS:
                yield case, channels, block_size, workers


def _record() -> None:
    cases = _cases()
    table = {f"{case} ch={ch} bs={bs} w={w}": _digest(cases[case], ch, bs, w)
             for case, ch, bs, w in _keys()}
    DATA.parent.mkdir(exist_ok=True)
    DATA.write_text(json.dumps(table, indent=0, sort_keys=True) + "\n")
    print(f"recorded {len(table)} checksums in {DATA}")


@pytest.mark.parametrize("case", sorted(_cases()))
def test_outputs_match_recorded_checksums(case):
    recorded = json.loads(DATA.read_text())
    specs = _cases()[case]
    mismatches = []
    for channels in (1, 2, 3):
        for block_size, workers in SPLITS:
            key = f"{case} ch={channels} bs={block_size} w={workers}"
            assert key in recorded, f"no checksum recorded for {key}"
            if _digest(specs, channels, block_size, workers) != recorded[key]:
                mismatches.append(key)
    assert not mismatches


if __name__ == "__main__":
    if sys.argv[1:] == ["--record"]:
        _record()
