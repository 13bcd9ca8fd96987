# SPDX-License-Identifier: BSD-3-Clause
"""NaN bits do not follow the split of the work: every NaN a chain writes is the one quiet NaN
0x7FC00000, whichever operands met and whichever code path (four lanes, a last group of three,
a scalar tail) handled the channel, so outputs compare equal as raw bits for every block_size and
workers, not just as values."""

import numpy as np
import pytest

from conftest import run
from kemra.chains.reference import EFFECTS

CANONICAL_NAN = np.uint32(0x7FC00000)
SPLITS = [(2048, 1), (61, 2), (1, 3), (7, 5), (333, 8)]
# Samples that meet in the effects' arithmetic: NaNs of both signs and other payloads (a
# signalling one too), infinities, the largest finite values, a subnormal and -0.
SPECIAL = np.array([0x7FC00000, 0xFFC00000, 0x7FC12345, 0xFFA00001, 0x7F800000, 0xFF800000, 0x7F7FFFFF,
                    0xFF7FFFFF, 0x00000001, 0x80000000], np.uint32).view(np.float32)
KEY_VALUES = [np.nan, np.inf, -np.inf, 0.0, -1.0, 1e30, 1e-40]


def _bits(x):
    return np.ascontiguousarray(x).view(np.uint32)


def _assert_same_bits_for_every_split(x, chain, sample_rate=48000):
    grid_bound = any(spec["type"] == "dynamic_eq" for spec in chain)
    splits = [(61 if grid_bound else b, w) for b, w in SPLITS]
    reference = run(x, chain, sample_rate, block_size=splits[0][0], workers=splits[0][1])
    for block_size, workers in splits[1:]:
        out = run(x, chain, sample_rate, block_size=block_size, workers=workers)
        assert np.array_equal(_bits(out), _bits(reference)), (chain, x.shape, block_size, workers)
    nans = np.isnan(reference)
    assert np.all(_bits(reference)[nans] == CANONICAL_NAN), chain
    return reference


def _random_spec(rng, name):
    spec = {"type": name}
    for p in EFFECTS[name].params:
        if p.samples or rng.random() < 0.5:
            continue
        if p.integer:
            spec[p.key] = int(rng.choice([0, 1, 3, 9])) if p.key == "stages" else int(rng.choice([0, 1]))
        else:
            # A key that sizes a line would refuse a huge value with MemoryError.
            values = [v for v in KEY_VALUES if not (p.sizes_memory and not abs(v) <= 1.0)]
            spec[p.key] = float(rng.choice([*values, p.default * 0.5, p.default * 2.0]))
    return spec


def _random_input(rng):
    frames, channels = int(rng.integers(1, 300)), int(rng.integers(1, 9))
    x = rng.uniform(-1.0, 1.0, (frames, channels)).astype(np.float32)
    for _ in range(int(rng.integers(0, 8))):
        x[rng.integers(frames), rng.integers(channels)] = rng.choice(SPECIAL)
    if rng.random() < 0.3:
        with np.errstate(over="ignore", invalid="ignore"):
            x *= np.float32(rng.choice([1e20, 1e38, 1e-39]))
    return x


@pytest.mark.parametrize("seed", range(8))
def test_random_chains_with_bad_samples_give_the_same_bits_for_every_split(seed):
    """A bounded, seeded fuzz: random chains of one to three types with extreme keys, over
    buffers holding NaNs, infinities and huge values."""
    rng = np.random.default_rng(seed)
    names = list(EFFECTS)
    for _ in range(60):
        chain = [_random_spec(rng, names[rng.integers(len(names))]) for _ in range(int(rng.integers(1, 4)))]
        _assert_same_bits_for_every_split(_random_input(rng), chain, int(rng.choice([8000, 44100, 96000])))


@pytest.mark.parametrize("chain", [
    [{"type": "transient_shaper"}],
    [{"type": "transient_shaper", "sustain": 1e30}],
    [{"type": "low_shelf", "gain_db": np.nan}],
    [{"type": "high_shelf", "gain_db": 1e30, "slope": 0.0}],
    [{"type": "peak_eq", "gain_db": np.nan, "stages": 2}],
    [{"type": "flanger", "mix": 0.9}],
    [{"type": "invert"}],
], ids=lambda chain: chain[0]["type"])
def test_nans_of_both_signs_meeting_in_an_effect(chain):
    """Six channels (a group of four and one of two with one worker, of three and three with two)
    whose samples are NaNs of both signs at the same frames, among noise."""
    rng = np.random.default_rng(11)
    x = rng.uniform(-1.0, 1.0, (400, 6)).astype(np.float32)
    x[50::37] = SPECIAL[[0, 1, 2, 3, 0, 1]]
    x[70::53, ::2] = SPECIAL[1]
    assert np.isnan(_assert_same_bits_for_every_split(x, chain)).any()


def test_finite_samples_keep_their_bits_next_to_nans():
    """Only NaNs are rewritten: a gain passes every other value, -0 and infinities included, as it
    always did."""
    x = np.array([[0.5, -0.0], [np.inf, -np.inf], [SPECIAL[2], SPECIAL[1]], [1e-45, -3.0]], np.float32)
    out = run(x, {"type": "gain", "db": 0.0})
    finite = ~np.isnan(x)
    assert np.array_equal(_bits(out)[finite], _bits(x)[finite])
    assert np.all(_bits(out)[~finite] == CANONICAL_NAN)
