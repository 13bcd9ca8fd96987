# SPDX-License-Identifier: BSD-3-Clause
"""Properties every served type shares, checked over the whole reference table: the result does not
depend on how the work is split, and keys are read, and refused, in the listed order."""

import numpy as np
import pytest

from conftest import assert_split_invariant, example_specs, run
from kemra.chains.reference import EFFECTS

# Each type under the reference table's example settings, which make it act on the material below,
# or under its defaults where it has none.
CASES = [(name, spec) for name in EFFECTS for spec in example_specs(name)]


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
