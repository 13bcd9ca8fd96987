# SPDX-License-Identifier: BSD-3-Clause
"""The module boundary: import, argument conversion and refusals."""

import glob
import os
import subprocess

import numpy as np
import pytest

import _kemra_core
from conftest import run


def test_refuses_sub_interpreters():
    _interpreters = pytest.importorskip("_interpreters")
    interp = _interpreters.create()
    try:
        failure = _interpreters.run_string(interp, "import _kemra_core")
    finally:
        _interpreters.destroy(interp)
    assert failure is not None
    assert failure.type.__name__ == "ImportError"
    assert "subinterpreters" in failure.msg


def _other_pythons():
    found = []
    for pattern in ("~/.pyenv/versions/3.1[0-2]*/bin/python3.1?", "/usr/bin/python3.1[0-2]"):
        found += glob.glob(os.path.expanduser(pattern))
    return found[:1]


@pytest.mark.parametrize("python", _other_pythons() or [pytest.param(None, marks=pytest.mark.skip("no other CPython here"))])
def test_other_interpreter_versions_are_refused(python):
    # Load the 3.13 binary explicitly under another interpreter: it must refuse with ImportError
    # (never crash), whichever check trips first.
    code = (
        "import importlib.machinery, importlib.util, sys\n"
        f"path = {_kemra_core.__file__!r}\n"
        "loader = importlib.machinery.ExtensionFileLoader('_kemra_core', path)\n"
        "spec = importlib.util.spec_from_file_location('_kemra_core', path, loader=loader)\n"
        "try:\n"
        "    importlib.util.module_from_spec(spec)\n"
        "except ImportError as error:\n"
        "    print('refused:', error)\n"
        "    sys.exit(0)\n"
        "sys.exit(3)\n"
    )
    result = subprocess.run([python, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "refused:" in result.stdout


@pytest.mark.parametrize(
    "value, expected",
    [
        ([[0.25, -0.5], [1.0, 2.0]], np.array([[0.25, -0.5], [1.0, 2.0]], np.float32)),
        (np.array([[0.1], [1e-40]], np.float64), np.array([[0.1], [1e-40]], np.float32)),
        (np.array([[-32768, 32767]], np.int16), np.array([[-32768.0, 32767.0]], np.float32)),
        (np.array([[True, False]]), np.array([[1.0, 0.0]], np.float32)),
    ],
    ids=["nested-list", "float64", "int16-not-rescaled", "bool"],
)
def test_input_is_converted_to_float32_without_rescaling(value, expected):
    out = run(value, [])
    assert out.dtype == np.float32
    assert np.array_equal(out, expected)


def test_non_contiguous_view_is_processed_as_its_own_copy():
    base = np.arange(24, dtype=np.float32).reshape(6, 4)
    before = base.copy()
    view = base[:, ::2]
    out = run(view, {"type": "gain", "db": 20.0})
    assert np.array_equal(out, view * np.float32(10.0))
    assert np.array_equal(base, before)


@pytest.mark.parametrize(
    "kwargs",
    [
        {"sample_rate": 48000.0},
        {"sample_rate": 2**31},
        {"block_size": -1},
        {"block_size": 1.0},
        {"workers": -1},
        {"workers": 2**32},
        {"specs": ({"type": "gain"},)},
        {"specs": None},
    ],
    ids=lambda kw: next(iter(kw)) + "=" + repr(next(iter(kw.values())))[:20],
)
def test_arguments_that_do_not_convert_raise_type_error(kwargs):
    args = {"input": np.zeros((4, 2), np.float32), "sample_rate": 48000, "specs": []}
    args.update(kwargs)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _kemra_core.process_pipeline(**args)


def test_integer_like_arguments_are_accepted():
    x = np.ones((3, 1), np.float32)
    # True is an int: a sample rate of 1 Hz is valid.
    assert np.array_equal(_kemra_core.process_pipeline(x, True, []), x)
    assert np.array_equal(_kemra_core.process_pipeline(x, np.int64(44100), [], np.uint8(7), np.int32(3)), x)


def test_keywords_and_defaults():
    x = np.full((5, 2), 0.5, np.float32)
    out = _kemra_core.process_pipeline(workers=2, block_size=3, specs=[{"type": "gain", "db": 20}],
                                       sample_rate=8000, input=x)
    assert np.array_equal(out, x * np.float32(10.0))
    assert np.array_equal(_kemra_core.process_pipeline(x, 8000, []), x)


def test_list_subclass_is_accepted():
    class Chain(list):
        pass

    x = np.full((2, 1), 0.5, np.float32)
    assert np.array_equal(run(x, Chain([{"type": "gain", "db": 20}])), x * np.float32(10.0))
