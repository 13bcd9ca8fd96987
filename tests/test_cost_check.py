# SPDX-License-Identifier: BSD-3-Clause
"""The instruction-count check (tests/cost_check.py, run under callgrind by scripts/cost_check.sh in
CI): what it calls a failure, how it records, and that the walk it counts is the pipeline's."""

import json

import numpy as np
import pytest

import _kemra_core
import _kemra_testing
from cost_check import compare, record
from test_checksums import _signal, _type_cases

ENV = "x86_64 glibc 2.36 fused lanes=powf fft=avx2"
RECORDED = {"effect compressor/defaults": 37.61, "library powf ^0.7": 22.51}


@pytest.mark.parametrize("now, fails", [
    (45.13, True),   # 20 % more: fails
    (41.50, True),   # 10.3 % more: fails
    (41.37, False),  # 9.997 % more: passes
    (20.00, False),  # much less: passes, with a note to record it
])
def test_growth_beyond_ten_percent_fails_naming_the_case_and_both_figures(now, fails):
    lines, failures = compare(ENV, {**RECORDED, "effect compressor/defaults": now}, {ENV: RECORDED})
    if fails:
        assert len(failures) == 1
        assert "compressor/defaults" in failures[0]
        assert f"{now:.2f}" in failures[0] and "37.61" in failures[0]
    else:
        assert failures == []
    assert any("compressor/defaults" in line and f"{now:.2f}" in line for line in lines)


def test_a_case_without_a_record_or_a_record_without_a_case_fails_and_an_unknown_machine_is_said():
    _, failures = compare(ENV, {**RECORDED, "effect gain/defaults": 1.15}, {ENV: RECORDED})
    assert [f for f in failures if "gain/defaults" in f and "no recorded figure" in f]
    _, failures = compare(ENV, {"library powf ^0.7": 22.51}, {ENV: RECORDED})
    assert [f for f in failures if "compressor/defaults" in f and "no longer counted" in f]
    lines, failures = compare("aarch64 glibc 2.36 unknown lanes=none fft=baseline", RECORDED, {ENV: RECORDED})
    assert failures == [] and "no figures are recorded for this environment" in lines[0]
    assert "nothing was compared" in lines[0]


def test_recording_named_cases_leaves_the_others_and_other_environments(tmp_path):
    path = tmp_path / "costs.json"
    other = "x86_64 glibc 2.36 unfused lanes=none fft=baseline"
    path.write_text(json.dumps({"environments": {ENV: RECORDED, other: {"library powf ^0.7": 80.0}}}))
    measured = {"effect compressor/defaults": 50.0, "library powf ^0.7": 30.0}
    record(ENV, measured, ["effect compressor/defaults"], path)
    stored = json.loads(path.read_text())["environments"]
    assert stored[ENV] == {"effect compressor/defaults": 50.0, "library powf ^0.7": 22.51}
    assert stored[other] == {"library powf ^0.7": 80.0}
    record(ENV, {"library powf ^0.7": 31.0}, [], path)  # everything: a case no longer counted goes
    assert json.loads(path.read_text())["environments"][ENV] == {"library powf ^0.7": 31.0}


@pytest.mark.parametrize("case", ["compressor/varied", "chorus/defaults", "lowpass/varied", "phaser/defaults",
                                  "distortion/defaults"])
def test_the_counted_walk_is_the_pipelines_walk(case):
    """walk_cost walks a chain already built, walked once and reset: its output must be what
    process_pipeline gives for the same buffer, and the caller's buffer is left alone."""
    specs = _type_cases()[case]
    x = _signal(3000, 2)
    before = x.copy()
    assert np.array_equal(_kemra_testing.walk_cost(x, 44100, specs), _kemra_core.process_pipeline(x, 44100, specs))
    assert np.array_equal(x, before)
