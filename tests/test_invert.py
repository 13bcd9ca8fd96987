# SPDX-License-Identifier: BSD-3-Clause
"""invert: every sample becomes -x exactly: the sign bit flips, zeros and infinities included."""

import numpy as np

from conftest import run
from kemra import Chain


def test_flips_the_sign_bit_of_every_sample():
    x = np.array([[0.0, -0.0], [0.5, -0.25], [np.inf, -np.inf], [1e-45, -3.4e38], [np.nan, 1.0]], np.float32)
    out = run(x, {"type": "invert"})
    bits = x.view(np.uint32)
    finite = ~np.isnan(x)
    assert np.array_equal(out.view(np.uint32)[finite], (bits ^ np.uint32(0x80000000))[finite])
    assert np.isnan(out[4, 0])
    assert np.array_equal(run(out, {"type": "invert"}), x, equal_nan=True)  # twice is the identity


def test_chain_gives_the_whole_call_bits(noise):
    chain = Chain([{"type": "invert"}, {"type": "gain", "db": -3}], 48000, noise.shape[1])
    streamed = np.concatenate([chain.process(noise[:7]), chain.process(noise[7:]), chain.flush()])
    assert np.array_equal(streamed, run(noise, [{"type": "invert"}, {"type": "gain", "db": -3}]))
