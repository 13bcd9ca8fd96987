# SPDX-License-Identifier: BSD-3-Clause
"""Properties every served type shares, checked over the whole reference table: the result does not
depend on how the work is split, and keys are read, and refused, in the listed order."""

import numpy as np
import pytest

from conftest import assert_split_invariant, run
from kemra.chains.reference import EFFECTS

# Settings that make each type act on the material below; a type not listed runs on its defaults.
# Filters run twice: one section, and a cascade whose state spans several blocks per channel.
_FILTER = [{"gain_db": -5, "q": 2, "stages": 1}, {"gain_db": -5, "q": 2, "stages": 6}]
_ECHO = {"delay_ms": 1.3, "feedback": 0.7, "mix": 0.5}  # a fractional 62.4 samples for the ping-pong
SETTINGS = {
    "gain": [{"db": -3.5}], "clip": [{"threshold": 0.3}], "distortion": [{"drive": 4.0}],
    **{name: _FILTER for name in ("lowpass", "highpass", "bandpass", "notch", "peak_eq", "low_shelf",
                                  "high_shelf")},
    "pan": [{"position": 0.3}], "stereo_width": [{"width": 1.6}],
    "delay": [_ECHO], "ping_pong_delay": [_ECHO],
    # A response of several partitions whose tail reaches across the silent gaps.
    "convolution": [{"impulse_response": np.exp(-np.arange(700, dtype=np.float32) / 150)
                     * np.cos(np.arange(700, dtype=np.float32)), "mix": 0.8}],
}
CASES = [(name, {"type": name, **params}) for name in EFFECTS for params in SETTINGS.get(name, [{}])]


@pytest.mark.parametrize(("name", "spec"), CASES, ids=[f"{n}-{i}" for i, (n, _) in enumerate(CASES)])
def test_block_size_and_workers_do_not_change_the_result(name, spec, bursts):
    if name == "dynamic_eq":
        # It decides once per block, so only the worker count may vary (see the tone tests for
        # its dependence on block_size).
        reference = run(bursts, spec, block_size=256)
        for workers in (2, 3, 64):
            assert np.array_equal(run(bursts, spec, block_size=256, workers=workers), reference)
        out = reference
    else:
        out = assert_split_invariant(bursts, spec)
        # Mono and stereo buffers take other paths (one channel range; the paired lanes).
        for channels in (1, 2):
            assert_split_invariant(np.ascontiguousarray(bursts[:, :channels]), spec)
    assert not np.array_equal(out, bursts)  # the effect did act on this material
    assert np.isfinite(out).all()


# Values no key accepts, each of a different type so that the error shows which key was read.
_BAD = ["f", None, [1], b"s", {"a": 1}, (1,), 1j, {1}]


def _bad_name(value):
    return type(value).__name__


@pytest.mark.parametrize("name", list(EFFECTS))
def test_keys_are_read_in_order_and_bad_values_fail(name):
    """With every key bad, the error names the first key's value; dropping it names the next."""
    params = EFFECTS[name].params
    x = np.zeros((4, 1), np.float32)
    bad = {p.key: (2.0 if p.integer else _BAD[i]) for i, p in enumerate(params)}
    for p in params:
        expected = "float" if p.integer else _bad_name(bad[p.key])
        with pytest.raises(RuntimeError, match=f"^Unable to cast Python instance of type <class '{expected}'>"):
            run(x, {"type": name, **bad})
        del bad[p.key]
    # ints and bools are numbers; unknown keys are ignored.
    values = {p.key: int(p.default) for p in params}
    if params:
        values[params[-1].key] = True
    run(x, {"type": name, **values, "knee_db": "soft"})
