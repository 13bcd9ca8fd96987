# SPDX-License-Identifier: BSD-3-Clause
"""The three native modules run one core: libkemra_core.so, loaded once beside them, so what the
core keeps for the whole process (the convolution's transformed responses, say) is shared by every
module instead of each holding a copy of its own."""

import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

import _kemra_core
import _kemra_stream
import _kemra_testing

SR = 48000


def _mapped_core_libraries():
    paths = set()
    for line in Path("/proc/self/maps").read_text().splitlines():
        fields = line.split()
        if len(fields) >= 6 and Path(fields[5]).name.startswith("libkemra_core"):
            paths.add(fields[5])
    return paths


def test_every_module_maps_the_one_core_library_beside_it():
    modules = [_kemra_core, _kemra_stream, _kemra_testing]
    assert _mapped_core_libraries() == {str(Path(_kemra_core.__file__).with_name("libkemra_core.so"))}
    assert {Path(m.__file__).parent for m in modules} == {Path(_kemra_core.__file__).parent}


def test_a_response_transformed_through_one_module_is_found_by_the_others():
    # Samples no other test uses, so the first build below is the cache's first sight of them.
    rng = np.random.default_rng(20261218)
    ir = (rng.standard_normal((700, 1)) * np.exp(-np.arange(700) / 90.0)[:, None]).astype(np.float32)
    specs = [{"type": "convolution", "impulse_response": ir, "mix": 0.5}]
    x = rng.standard_normal((3000, 2)).astype(np.float32)

    def counts_after(call):
        before = _kemra_testing.transform_cache_counts()
        out = call()
        after = _kemra_testing.transform_cache_counts()
        return out, (after[0] - before[0], after[1] - before[1])

    first, counted = counts_after(lambda: _kemra_core.process_pipeline(x, SR, specs))
    assert counted == (0, 1)  # transformed once, by the module the package runs chains with
    chunked, counted = counts_after(lambda: _kemra_testing.process_chunked(x, SR, specs, 512))
    assert counted == (1, 0)
    (planned,), counted = counts_after(lambda: _kemra_stream.run_plans([(x, [("chain", specs)])], SR))
    assert counted == (1, 0)
    assert np.array_equal(chunked, first) and np.array_equal(planned, first)


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm (binutils)")
def test_the_core_library_exports_only_the_cores_own_names():
    library = Path(_kemra_core.__file__).with_name("libkemra_core.so")
    listing = subprocess.run(["nm", "-D", "--defined-only", "-C", str(library)], capture_output=True, text=True,
                             check=True).stdout
    names = [line.split(" ", 2)[2] for line in listing.splitlines() if line.count(" ") >= 2]
    # Hidden by default: only what the modules call is exported, never the copies of the standard
    # library's templates (nor any of the interpreter's or the binding's names).
    foreign = [name for name in names if "kemra" not in name]
    assert names and not foreign, foreign[:20]
    assert "kemra_cost_window" in names
    assert not any("pybind11" in name or name.startswith("Py") for name in names)
