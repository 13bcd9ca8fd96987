"""The batched power, sine, sine-cosine, tangent and hyperbolic tangent the effects use: the C
library's own bits for every argument, whether they run lane-wise or fall back to the library."""

import ctypes
import ctypes.util
import platform
from pathlib import Path

import numpy as np
import pytest

import _kemra_stream

LIBM = ctypes.CDLL(ctypes.util.find_library("m"))
LIBM.powf.restype = ctypes.c_float
LIBM.powf.argtypes = [ctypes.c_float, ctypes.c_float]
LIBM.sinf.restype = ctypes.c_float
LIBM.sinf.argtypes = [ctypes.c_float]
LIBM.tanf.restype = ctypes.c_float
LIBM.tanf.argtypes = [ctypes.c_float]
LIBM.tanhf.restype = ctypes.c_float
LIBM.tanhf.argtypes = [ctypes.c_float]
LIBM.sincosf.restype = None
LIBM.sincosf.argtypes = [ctypes.c_float, ctypes.POINTER(ctypes.c_float), ctypes.POINTER(ctypes.c_float)]


def floats_from_bits(bits):
    return np.asarray(bits, np.uint32).view(np.float32)


def same_bits(ours, library):
    """Equal bit patterns, any NaN matching any NaN."""
    both_nan = np.isnan(ours) & np.isnan(library)
    return np.all((ours.view(np.uint32) == library.view(np.uint32)) | both_nan)


def mixed_arguments(rng, dense_ranges):
    """Every kind of float (random bit patterns: both signs, subnormals, infinities, NaNs), the
    edges of each evaluation path, and dense runs over the ranges the effects use."""
    parts = [rng.integers(0, 2**32, 60_000, dtype=np.uint64).astype(np.uint32).view(np.float32)]
    for lo, hi in dense_ranges:
        parts.append(np.linspace(lo, hi, 40_000, dtype=np.float32))
    edges = np.array([0.0, -0.0, 1.0, -1.0, np.pi / 4, 120.0, -120.0, 2**-12, 2**-126, 2**-149,
                      np.inf, -np.inf, np.nan, 3.4e38], np.float32)
    parts.append(np.concatenate([np.nextafter(edges, np.float32(-np.inf)), edges,
                                 np.nextafter(edges, np.float32(np.inf))]))
    values = np.concatenate(parts)
    return values[rng.permutation(len(values))]  # ordinary and special lanes side by side


@pytest.fixture(scope="module")
def angles():
    rng = np.random.default_rng(5)
    mixed = mixed_arguments(rng, [(0, 4 * np.pi), (-4 * np.pi, 0), (100, 140), (-1e-3, 1e-3)])
    # A sweep's angles in order as well (neighbours share their reduction and quadrant), crossing
    # 120 inside a batch, and a long sweep's, far beyond it.
    sweeps = [np.linspace(110, 130, 3001, dtype=np.float32), np.linspace(5e3, 5e3 + 3, 3001, dtype=np.float32)]
    return np.concatenate([mixed, *sweeps])


def test_sines_are_the_library_sines(angles):
    expected = np.array([LIBM.sinf(a) for a in angles.tolist()], np.float32)
    assert same_bits(_kemra_stream._library_sinf(angles), expected)


def test_tangents_are_the_library_tangents(angles):
    # Near odd multiples of pi/2 as well, where the kernel returns -1 / tan and its correction.
    near_poles = (np.arange(1, 40, 2)[:, None] * np.pi / 2 + np.linspace(-1e-3, 1e-3, 101)).astype(np.float32)
    values = np.concatenate([angles, near_poles.ravel(), np.linspace(0.6, 0.9, 2001, dtype=np.float32)])
    expected = np.array([LIBM.tanf(a) for a in values.tolist()], np.float32)
    assert same_bits(_kemra_stream._library_tanf(values), expected)


def test_sines_and_cosines_are_the_library_pairs(angles):
    s, c = ctypes.c_float(), ctypes.c_float()
    expected = np.empty((2, len(angles)), np.float32)
    for i, a in enumerate(angles.tolist()):
        LIBM.sincosf(a, ctypes.byref(s), ctypes.byref(c))
        expected[:, i] = s.value, c.value
    sines, cosines = _kemra_stream._library_sincosf(angles)
    assert same_bits(sines, expected[0]) and same_bits(cosines, expected[1])


def test_hyperbolic_tangents_are_the_library_ones():
    rng = np.random.default_rng(7)
    # Every reduction case of the exponential underneath: 2|x| from ln 2 / 2 to 44 and beyond 22.
    values = mixed_arguments(rng, [(-0.2, 0.2), (-1.2, 1.2), (-25, 25), (0.17, 0.18), (0.51, 0.53)])
    expected = np.array([LIBM.tanhf(v) for v in values.tolist()], np.float32)
    assert same_bits(_kemra_stream._library_tanhf(values), expected)


@pytest.mark.parametrize("exponent", [-0.75, -0.5, 1 / 3 - 1, 0.5, 2.5, -30.0, 1e-7, 0.0, -0.0,
                                      np.inf, -np.inf, np.nan])
def test_powers_are_the_library_powers(exponent):
    rng = np.random.default_rng(6)
    bases = mixed_arguments(rng, [(0.5, 2.0), (1.0, 1e4), (1e-6, 1e-2)])
    exponent = float(np.float32(exponent))
    ours = _kemra_stream._library_powf(bases, exponent)
    # A NaN base is the dynamics' mark for an idle sample: it gives a NaN, without a call.
    assert np.all(np.isnan(ours[np.isnan(bases)]))
    real = ~np.isnan(bases)
    expected = np.array([LIBM.powf(b, exponent) for b in bases[real].tolist()], np.float32)
    assert same_bits(ours[real], expected)


def test_lane_wise_where_the_library_allows_it():
    # Where the C library is GNU libc on a processor with AVX2 and FMA, the functions run four or
    # eight arguments at a time; the tests above then check that path, not the fallback. powf,
    # sinf and sincosf are the same code from libc 2.28 on; the reproduced tanf and tanhf are the
    # classic single-precision ones, which later releases replace (elsewhere they fall back).
    libc, version = platform.libc_ver()
    try:
        flags = set(Path("/proc/cpuinfo").read_text().split())
    except OSError:
        flags = set()
    if platform.machine() != "x86_64" or libc != "glibc" or not {"avx2", "fma"} <= flags:
        pytest.skip("the lane-wise functions need x86-64 with AVX2 and FMA and GNU libc")
    release = tuple(int(v) for v in version.split(".")[:2])
    if release < (2, 28):
        pytest.skip(f"GNU libc {version} predates the reproduced functions")
    vectorised = _kemra_stream._library_math_vectorised()
    assert vectorised["powf"] and vectorised["sinf"] and vectorised["sincosf"]
    if release <= (2, 36):  # the release these were read from and checked against
        assert vectorised["tanf"] and vectorised["tanhf"]
