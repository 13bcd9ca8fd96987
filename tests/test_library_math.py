# SPDX-License-Identifier: BSD-3-Clause
"""The batched power, sine, sine-cosine, tangent and hyperbolic tangent the effects use: the C
library's own bits for every argument, whether they run lane-wise or fall back to the library."""

import ctypes
import ctypes.util
import json
import os
import platform
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import _kemra_testing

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
    assert same_bits(_kemra_testing.library_sinf(angles), expected)


def test_tangents_are_the_library_tangents(angles):
    # Near odd multiples of pi/2 as well, where the kernel returns -1 / tan and its correction.
    near_poles = (np.arange(1, 40, 2)[:, None] * np.pi / 2 + np.linspace(-1e-3, 1e-3, 101)).astype(np.float32)
    values = np.concatenate([angles, near_poles.ravel(), np.linspace(0.6, 0.9, 2001, dtype=np.float32)])
    expected = np.array([LIBM.tanf(a) for a in values.tolist()], np.float32)
    assert same_bits(_kemra_testing.library_tanf(values), expected)


def test_sines_and_cosines_are_the_library_pairs(angles):
    s, c = ctypes.c_float(), ctypes.c_float()
    expected = np.empty((2, len(angles)), np.float32)
    for i, a in enumerate(angles.tolist()):
        LIBM.sincosf(a, ctypes.byref(s), ctypes.byref(c))
        expected[:, i] = s.value, c.value
    sines, cosines = _kemra_testing.library_sincosf(angles)
    assert same_bits(sines, expected[0]) and same_bits(cosines, expected[1])


def test_hyperbolic_tangents_are_the_library_ones():
    rng = np.random.default_rng(7)
    # Every reduction case of the exponential underneath: 2|x| from ln 2 / 2 to 44 and beyond 22.
    values = mixed_arguments(rng, [(-0.2, 0.2), (-1.2, 1.2), (-25, 25), (0.17, 0.18), (0.51, 0.53)])
    expected = np.array([LIBM.tanhf(v) for v in values.tolist()], np.float32)
    assert same_bits(_kemra_testing.library_tanhf(values), expected)


@pytest.mark.parametrize("exponent", [-0.75, -0.5, 1 / 3 - 1, 0.5, 2.5, -30.0, 1e-7, 0.0, -0.0,
                                      np.inf, -np.inf, np.nan])
def test_powers_are_the_library_powers(exponent):
    rng = np.random.default_rng(6)
    bases = mixed_arguments(rng, [(0.5, 2.0), (1.0, 1e4), (1e-6, 1e-2)])
    exponent = float(np.float32(exponent))
    ours = _kemra_testing.library_powf(bases, exponent)
    # A NaN base is the dynamics' mark for an idle sample: it gives a NaN, without a call.
    assert np.all(np.isnan(ours[np.isnan(bases)]))
    real = ~np.isnan(bases)
    expected = np.array([LIBM.powf(b, exponent) for b in bases[real].tolist()], np.float32)
    assert same_bits(ours[real], expected)


# Where GNU libc's two variants of sinf, sincosf and powf (with fused multiply-adds, picked where
# FMA and AVX2 are active, and without) give different results: every such angle (sines or
# cosines), and such bases for exponents of other ratios than the effects' defaults (for theirs
# there are none). scripts/check_library_math.sh finds them over all 2^32 floats.
VARIANT_ANGLES = [
    0x418a3adb, 0x418a3adc, 0x418a3add, 0x418a3ade, 0x41bc76d9, 0x4202eb4b,
    0x4255b0a9, 0x42687a55, 0x4280ce28, 0x42870e40, 0x42a35c07, 0x42a35d44,
    0x42a97360, 0x42c55faa, 0x42cf5854, 0x42d8d23e, 0x42e87a55, 0xc18a3adb,
    0xc18a3adc, 0xc18a3add, 0xc18a3ade, 0xc1bc76d9, 0xc202eb4b, 0xc255b0a9,
    0xc2687a55, 0xc280ce28, 0xc2870e40, 0xc2a35c07, 0xc2a35d44, 0xc2a97360,
    0xc2c55faa, 0xc2cf5854, 0xc2d8d23e, 0xc2e87a55,
]
VARIANT_POWERS = [(0x1ce50597, 0.7), (0x788a57f5, np.float32(1) / np.float32(3) - np.float32(1)),
                  (0x4f0a6b29, np.float32(1) / np.float32(10) - np.float32(1))]
# sinf's result at one of them in each variant: tells which one the library here uses.
PROBE, FUSED_SINE, UNFUSED_SINE = 0x4255b0a9, 3162310825, 3162310824


def library_sine_bits(bits):
    return int(np.float32(LIBM.sinf(float(floats_from_bits([bits])[0]))).view(np.uint32))


def test_where_the_variants_differ_the_library_is_still_reproduced():
    # At every position of a batch, from a group's first lane to a short last group.
    angles = floats_from_bits(VARIANT_ANGLES * 9)
    for start in range(9):
        batch = angles[start:]
        expected = np.array([LIBM.sinf(a) for a in batch.tolist()], np.float32)
        assert same_bits(_kemra_testing.library_sinf(batch), expected), start
        s, c = ctypes.c_float(), ctypes.c_float()
        pairs = []
        for a in batch.tolist():
            LIBM.sincosf(a, ctypes.byref(s), ctypes.byref(c))
            pairs.append((s.value, c.value))
        sines, cosines = _kemra_testing.library_sincosf(batch)
        expected = np.array(pairs, np.float32).reshape(-1, 2)
        assert same_bits(sines, expected[:, 0]) and same_bits(cosines, expected[:, 1]), start
    for bits, exponent in VARIANT_POWERS:
        exponent = float(np.float32(exponent))
        bases = floats_from_bits([bits] * 9)
        for start in range(9):
            expected = np.array([LIBM.powf(b, exponent) for b in bases[start:].tolist()], np.float32)
            assert same_bits(_kemra_testing.library_powf(bases[start:], exponent), expected), (bits, start)


def glibc_release():
    libc, version = platform.libc_ver()
    return tuple(int(v) for v in version.split(".")[:2]) if libc == "glibc" else None


def test_lane_wise_where_the_library_allows_it():
    # Where the C library is GNU libc (2.33 or later, which says which variant it uses) on a
    # processor with AVX2 and FMA, the functions run four or eight arguments at a time, in the
    # variant the library uses (also when a tunable masks FMA or AVX2 from the library); the
    # tests above then check that path, not the fallback. powf, sinf and sincosf are the same
    # code from libc 2.28 on; the reproduced tanf and tanhf are the classic single-precision
    # ones, which later releases replace (elsewhere they fall back).
    info = _kemra_testing.library_math_vectorised()
    release = glibc_release()
    if release is None:
        pytest.skip("the lane-wise functions reproduce GNU libc")
    assert info["libc"] == "glibc" and info["libc_version"] == platform.libc_ver()[1]
    try:
        flags = set(Path("/proc/cpuinfo").read_text().split())
    except OSError:
        flags = set()
    if platform.machine() != "x86_64" or not {"avx2", "fma"} <= flags:
        pytest.skip("the lane-wise functions need x86-64 with AVX2 and FMA")
    if release < (2, 33):
        pytest.skip(f"GNU libc {platform.libc_ver()[1]} cannot say which variant it uses")
    expected = {FUSED_SINE: "fused", UNFUSED_SINE: "unfused"}[library_sine_bits(PROBE)]
    assert info["variant"] == expected
    assert info["powf"] and info["sinf"] and info["sincosf"]
    if release <= (2, 36):  # the release these were read from and checked against
        assert info["tanf"] and info["tanhf"]


def child_environment(**extra):
    env = dict(os.environ, **extra)
    env.pop("PYTEST_ADDOPTS", None)
    return env


@pytest.mark.parametrize("masked", ["-FMA", "-AVX2", "-AVX2,-FMA"])
def test_under_glibc_tunables(masked):
    # Masking FMA or AVX2 makes GNU libc bind its variant without fused multiply-adds: every test
    # above, run again in a child with that setting, must see the library's bits again.
    if platform.machine() != "x86_64" or glibc_release() is None or glibc_release() < (2, 33):
        pytest.skip("the tunable and the variant query are GNU libc's on x86-64, from 2.33 on")
    tunables = ":".join(filter(None, [os.environ.get("GLIBC_TUNABLES"), f"glibc.cpu.hwcaps={masked}"]))
    env = child_environment(GLIBC_TUNABLES=tunables)
    probe = subprocess.run(
        [sys.executable, "-c", "import json, _kemra_testing; print(json.dumps(_kemra_testing.library_math_vectorised()))"],
        capture_output=True, text=True, env=env, timeout=120)
    try:
        info = json.loads(probe.stdout)
    except ValueError:
        pytest.fail(f"the child printed {probe.stdout!r}, error output {probe.stderr!r}")
    assert info["variant"] == "unfused", info
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", __file__,
         "-k", "not glibc_tunables and not shifted_library"],
        capture_output=True, text=True, env=env, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    assert " passed" in run.stdout and " failed" not in run.stdout, run.stdout


SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

/* Once armed, the library's result moves by one unit in the last place for a quarter of the
   arguments (their low two bits zero). */
static int armed;
void kemra_shim_arm(void) { armed = 1; }

static float moved(float x, float r) {
    uint32_t b;
    memcpy(&b, &x, sizeof b);
    if (!armed || (b & 3) != 0 || !isfinite(r)) return r;
    memcpy(&b, &r, sizeof b);
    b += 1;
    memcpy(&r, &b, sizeof b);
    return r;
}

static float (*real_sinf)(float), (*real_tanf)(float), (*real_tanhf)(float), (*real_powf)(float, float);
static void (*real_sincosf)(float, float *, float *);

__attribute__((constructor)) static void find_the_library(void) {
    real_sinf = (float (*)(float))dlsym(RTLD_NEXT, "sinf");
    real_tanf = (float (*)(float))dlsym(RTLD_NEXT, "tanf");
    real_tanhf = (float (*)(float))dlsym(RTLD_NEXT, "tanhf");
    real_powf = (float (*)(float, float))dlsym(RTLD_NEXT, "powf");
    real_sincosf = (void (*)(float, float *, float *))dlsym(RTLD_NEXT, "sincosf");
}

float sinf(float x) { return moved(x, real_sinf(x)); }
float tanf(float x) { return moved(x, real_tanf(x)); }
float tanhf(float x) { return moved(x, real_tanhf(x)); }
float powf(float x, float y) { return moved(x, real_powf(x, y)); }
void sincosf(float x, float *s, float *c) {
    real_sincosf(x, s, c);
    *s = moved(x, *s);
    *c = moved(x, *c);
}
"""

# In the child: the start-up checks run against the true library, then the shim is armed, so
# the library and the lane-wise path now disagree on a quarter of all arguments. Each argument
# must still take one path by its value alone, so that every way of cutting the stream into
# calls gives one call's bits.
SHIFTED_CHILD = r"""
import ctypes, json
import numpy as np
import _kemra_core, _kemra_testing
from kemra import Chain

SR = 48000
specs = [{"type": "distortion", "drive": 3.0}, {"type": "compressor", "threshold_db": -30.0},
         {"type": "tremolo"}, {"type": "auto_pan"}, {"type": "phaser"}, {"type": "chorus"},
         {"type": "rotary_speaker"}, {"type": "upward_compression"}, {"type": "expander", "threshold_db": -20.0}]
rng = np.random.default_rng(2)
x = (rng.uniform(-0.6, 0.6, (3000, 2)) * np.linspace(0.01, 1.0, 3000)[:, None]).astype(np.float32)
# Each module holds its own copy of the functions: all three make their checks before the shim
# moves.
info = _kemra_testing.library_math_vectorised()
_kemra_core.process_pipeline(x[:64], SR, specs)
Chain(specs, SR, 2).process(x[:64])
ctypes.CDLL(None).kemra_shim_arm()
moved = _kemra_testing.library_tanhf(np.array([np.inf], np.float32))[0] != 1.0  # a library lane
whole = _kemra_core.process_pipeline(x, SR, specs)
differ = []

def check(label, got):
    if not np.array_equal(got, whole, equal_nan=True):
        differ.append(label)

for size in [1, 3, 7, 256, 1001]:
    chain = Chain(specs, SR, 2)
    outs = [chain.process(x[i:i + size]) for i in range(0, len(x), size)]
    check(f"chunks of {size}", np.concatenate(outs + [chain.flush()]))
for block_size, workers in [(1, 1), (7, 2), (3, 1), (100, 2)]:
    check(f"block_size {block_size}, workers {workers}",
          _kemra_core.process_pipeline(x, SR, specs, block_size=block_size, workers=workers))
for chunk_frames in [1, 5, 300]:
    check(f"walk in chunks of {chunk_frames}", _kemra_testing.process_chunked(x, SR, specs, chunk_frames))
print(json.dumps({"info": info, "moved": bool(moved), "differ": differ}))
"""


def test_shifted_library_results_leave_every_chunking_alone(tmp_path):
    compiler = shutil.which(os.environ.get("CC", "cc")) or shutil.which("gcc")
    if compiler is None or platform.system() != "Linux":
        pytest.skip("needs a C compiler and LD_PRELOAD")
    (tmp_path / "shim.c").write_text(SHIM)
    built = subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(tmp_path / "shim.so"),
                            str(tmp_path / "shim.c"), "-ldl"], capture_output=True, text=True)
    assert built.returncode == 0, built.stderr
    preload = ":".join(filter(None, [str(tmp_path / "shim.so"), os.environ.get("LD_PRELOAD")]))
    run = subprocess.run([sys.executable, "-c", SHIFTED_CHILD], capture_output=True, text=True,
                         env=child_environment(LD_PRELOAD=preload), timeout=600)
    try:
        report = json.loads(run.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        pytest.fail(f"the child printed {run.stdout!r}, error output {run.stderr!r}")
    assert report["moved"], "the shim did not reach the library calls"
    info = report["info"]
    if not any(info[name] for name in ["powf", "sinf", "sincosf", "tanf", "tanhf"]):
        pytest.skip("no lane-wise path here: every result is the library's anyway")
    assert report["differ"] == []
