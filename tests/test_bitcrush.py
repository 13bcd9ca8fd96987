# SPDX-License-Identifier: BSD-3-Clause
"""bitcrush against its documented arithmetic, computed here in NumPy float32:
q = 2^(b - 1) with b = min(max(1, bit_depth), 32), then y = round(x * q) / q, halves away from zero."""

import math

import numpy as np
import pytest

from conftest import run
from kemra import Chain


def _expected(x, bit_depth):
    b = np.float32(min(max(1.0, bit_depth), 32.0)) if not math.isnan(bit_depth) else np.float32(1.0)
    q = np.float32(2.0) ** (b - np.float32(1.0))
    scaled = x * q  # float32 product
    rounded = np.where(scaled >= 0, np.floor(scaled + np.float32(0.5)), np.ceil(scaled - np.float32(0.5)))
    # floor(v + 0.5) misrounds only where v + 0.5 is inexact, i.e. |v| >= 2^23, where v is whole already
    rounded = np.where(np.abs(scaled) >= np.float32(2.0**23), scaled, rounded).astype(np.float32)
    return (rounded / q).astype(np.float32)


@pytest.fixture
def material():
    rng = np.random.default_rng(3)
    x = rng.uniform(-1.5, 1.5, (4000, 2)).astype(np.float32)
    # Exact halves of the 3-bit grid (step 1/4) and of the 1-bit one (step 1): they round away from zero.
    x[:8, 0] = [0.125, -0.125, 0.375, -0.375, 0.5, -0.5, 1.5, -1.5]
    return x


@pytest.mark.parametrize("bit_depth", [1.0, 3.0, 8.0, 16.0, 24.0, 32.0, 4.5, 0.0, -7.0, 40.0,
                                       math.nan, math.inf, -math.inf])
def test_matches_the_documented_rounding(material, bit_depth):
    out = run(material, {"type": "bitcrush", "bit_depth": bit_depth})
    assert np.array_equal(out, _expected(material, bit_depth))


def test_halves_round_away_from_zero_and_nothing_is_clipped(material):
    out = run(material, {"type": "bitcrush", "bit_depth": 3})
    assert out[:8, 0].tolist() == [0.25, -0.25, 0.5, -0.5, 0.5, -0.5, 1.5, -1.5]
    assert np.abs(out).max() > 1.0  # louder than full scale stays louder
    one_bit = run(material, {"type": "bitcrush", "bit_depth": 1})
    assert set(np.unique(one_bit)) <= {-2.0, -1.0, 0.0, 1.0, 2.0}


def test_non_finite_samples_and_overflow():
    x = np.array([[np.nan], [np.inf], [-np.inf], [3e38], [-3e38], [1e-40]], np.float32)
    out = run(x, {"type": "bitcrush", "bit_depth": 32})
    assert np.isnan(out[0, 0]) and out[1, 0] == np.inf and out[2, 0] == -np.inf
    assert out[3, 0] == np.inf and out[4, 0] == -np.inf  # x * 2^31 overflows
    assert out[5, 0] == 0.0  # a subnormal rounds to zero at any depth


def test_chain_gives_the_whole_call_bits(material):
    spec = [{"type": "bitcrush", "bit_depth": 5.5}]
    chain = Chain(spec, 48000, 2)
    streamed = np.concatenate([chain.process(material[:1234]), chain.process(material[1234:]), chain.flush()])
    assert np.array_equal(streamed, run(material, spec))
