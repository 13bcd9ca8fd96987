# SPDX-License-Identifier: BSD-3-Clause
"""What the core's work costs, in instructions per sample, against the figures recorded in
tests/data/costs.json: every effect type at its defaults and at a varied setting, one chain through
every type, the lane-wise library functions, the FFT and the sample conversions of the file layer.

Timings on a shared machine move by tens of percent from one run to the next; the number of
instructions executed does not move at all. Each case runs once under callgrind, which counts only
inside kemra_cost_window (src/engine/cost_window.hpp): the walk of a chain already built and walked
once, the library call, the transforms, the conversion kernel; never the building, the argument
checks or the interpreter. A profile is written each time the window closes, one per case, in the
order the cases ran.

    python tests/cost_check.py                  count, compare, and fail on any case that grew
                                                more than 10 % over its record (or has none)
    python tests/cost_check.py --record         record every case's figure for this environment
    python tests/cost_check.py --record CASE... record only the cases named

The figures depend on the code the compiler made and on the paths this processor takes (lane-wise
library functions or not, the FFT's path, the C library), so the record keeps one table per such
environment. Recording is a deliberate step: its commit says why the cost changed.
"""

from __future__ import annotations

import json
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

RECORD = Path(__file__).with_name("data") / "costs.json"
GROWTH = 0.10  # a case fails when it costs more than this fraction over its record
FRAMES = 8192  # stereo frames each effect case walks
SR = 44100
COUNT = 16384  # arguments, samples or transformed values of the other cases
WINDOW = "kemra_cost_window"


# ---- the cases (run in the child, under callgrind) ----


def _cases():
    """(name, samples, run) for every case, in a fixed order; each run opens the window once."""
    import numpy as np

    import _kemra_stream
    import _kemra_testing
    from test_checksums import _recorded_chains, _signal, _type_cases

    cases = []
    x = _signal(FRAMES, 2)
    for name, specs in _type_cases().items():
        cases.append((f"effect {name}", x.size, lambda specs=specs: _kemra_testing.walk_cost(x, SR, specs)))
    chain = _recorded_chains()["all/defaults"]
    cases.append(("chain all/defaults", x.size, lambda: _kemra_testing.walk_cost(x, SR, chain)))

    ramp = np.linspace(0.0, 1.0, COUNT, dtype=np.float32)
    bases = np.float32(1e-3) + ramp
    angles = (ramp - np.float32(0.5)) * np.float32(12.6)  # two turns, as the sweeps and pan laws use
    for exponent in (0.7, -0.75):
        cases.append((f"library powf ^{exponent}", COUNT, lambda e=exponent: _kemra_testing.library_powf(bases, e)))
    cases.append(("library sinf", COUNT, lambda: _kemra_testing.library_sinf(angles)))
    cases.append(("library sincosf", COUNT, lambda: _kemra_testing.library_sincosf(angles)))
    cases.append(("library tanf", COUNT, lambda: _kemra_testing.library_tanf(angles * np.float32(0.12))))
    cases.append(("library tanhf", COUNT, lambda: _kemra_testing.library_tanhf(angles * np.float32(0.6))))

    paths = ["auto", "baseline"] if _kemra_testing.fft_auto_path() != "baseline" else ["auto"]
    for n in (1024, 16384):
        plan = _kemra_testing.FftPlan(n)
        rows = x.reshape(-1)[: COUNT].reshape(-1, n).astype(np.float32)
        spectra = np.fft.rfft(rows).astype(np.complex64)  # made outside the window
        for path in paths if n == 1024 else ["auto"]:
            cases.append((f"fft forward {n} {path}", rows.size, lambda p=plan, r=rows, path=path: p.forward(r, path)))
            cases.append((f"fft inverse {n} {path}", rows.size,
                          lambda p=plan, s=spectra, path=path: p.inverse(s, path)))

    floats = (x.reshape(-1)[:COUNT] * np.float32(1.2)).astype(np.float32)  # some beyond full scale
    int16 = (floats.clip(-1, 1) * 32767).astype(np.int16)
    int32 = (floats.clip(-1, 1) * 2147483000).astype(np.int32)
    out = np.empty(COUNT, np.float32)
    cases.append(("pcm int16 to float", COUNT, lambda: _kemra_stream.pcm_to_float(int16, out)))
    cases.append(("pcm int32 to float", COUNT, lambda: _kemra_stream.pcm_to_float(int32, out)))
    cases.append(("pcm float to 16 bits", COUNT,
                  lambda: _kemra_stream.float_to_pcm(floats.copy(), np.empty(COUNT, np.int16), 16)))
    cases.append(("pcm float to 24 bits", COUNT,
                  lambda: _kemra_stream.float_to_pcm(floats.copy(), np.empty(COUNT, np.int32), 24)))
    for width in (2, 3):
        packed = np.frombuffer(int32.astype("<i4").tobytes(), np.uint8).reshape(-1, 4)[:, 4 - width:].copy().reshape(-1)
        cases.append((f"pcm {width * 8}-bit bytes to float", COUNT,
                      lambda p=packed, w=width: _kemra_stream.wav_bytes_to_float(p, out, w)))
        cases.append((f"pcm float to {width * 8}-bit bytes", COUNT,
                      lambda w=width: _kemra_stream.float_to_wav_bytes(floats.copy(), np.empty(COUNT * w, np.uint8), w)))
    stereo = floats.reshape(-1, 2)
    for kind in ("tpdf", "shaped"):
        cases.append((f"pcm dither {kind} 16 bits", COUNT,
                      lambda k=kind: _kemra_stream.dither_to_grid(stereo.copy(), 16, k, 1, 0, np.zeros(2, np.float32))))
    return cases


def _environment() -> str:
    """What the figures depend on besides the code: the processor's paths and the C library."""
    import _kemra_testing

    info = _kemra_testing.library_math_vectorised()
    lanes = ",".join(name for name in ("powf", "sinf", "sincosf", "tanf", "tanhf") if info[name]) or "none"
    return (f"{platform.machine()} {info['libc']} {info['libc_version']} {info['variant']} lanes={lanes} "
            f"fft={_kemra_testing.fft_auto_path()}")


def _child(report: Path) -> None:
    environment = _environment()  # runs every start-up check before any window opens
    done = []
    for name, samples, run in _cases():
        run()
        done.append([name, samples])
    report.write_text(json.dumps({"environment": environment, "cases": done}))


# ---- counting (the parent) ----


def measure() -> tuple[str, dict[str, float]]:
    """Runs every case once under callgrind; returns the environment and instructions per sample."""
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        raise SystemExit("cost check: valgrind is not installed (apt-get install valgrind)")
    with tempfile.TemporaryDirectory() as tmp:
        profile = Path(tmp) / "callgrind.out"
        report = Path(tmp) / "cases.json"
        env = {**os.environ, "OPENBLAS_NUM_THREADS": "1"}
        env.pop("GLIBC_TUNABLES", None)
        run = subprocess.run(
            [valgrind, "--tool=callgrind", f"--toggle-collect={WINDOW}", f"--dump-after={WINDOW}",
             f"--callgrind-out-file={profile}", "--dump-instr=no", "--dump-line=no", "--compress-strings=no",
             sys.executable, __file__, "--child", str(report)],
            capture_output=True, text=True, env=env)
        if run.returncode != 0 or not report.exists():
            raise SystemExit(f"cost check: the counted run failed ({run.returncode}):\n{run.stderr[-4000:]}")
        result = json.loads(report.read_text())
        parts = sorted(Path(tmp).glob("callgrind.out.*"), key=lambda p: int(p.suffix[1:]))
        totals = []
        for part in parts:
            found = re.search(r"^totals:\s*(\d+)", part.read_text(), re.MULTILINE)
            totals.append(int(found.group(1)) if found else 0)
        cases = result["cases"]
        if len(totals) != len(cases):
            raise SystemExit(f"cost check: {len(cases)} cases ran but {len(totals)} windows closed")
        return result["environment"], {name: round(ir / samples, 3) for (name, samples), ir in zip(cases, totals)}


def load_record(path: Path = RECORD) -> dict[str, dict[str, float]]:
    return json.loads(path.read_text())["environments"] if path.exists() else {}


def compare(environment: str, figures: dict[str, float], record: dict[str, dict[str, float]],
            growth: float = GROWTH) -> tuple[list[str], list[str]]:
    """(report lines, failures): a case fails when its figure is more than `growth` over its record,
    or when it has no record; a recorded case no longer counted fails too (its record checks nothing).

    A machine whose environment has no table at all (another processor's paths, another C library)
    has nothing to be compared with: that is said, and nothing fails, so that a run elsewhere is
    not refused for lacking figures that only its own recording can give."""
    if environment not in record:
        known = "\n  ".join(record) or "(none)"
        return [f"no figures are recorded for this environment ({environment}), so nothing was compared; "
                f"recorded:\n  {known}\nrecord them with: python tests/cost_check.py --record"], []
    recorded = record[environment]
    lines, failures = [f"{'case':<44}{'recorded':>10}{'now':>10}   instructions a sample"], []
    for name, now in figures.items():
        if name not in recorded:
            lines.append(f"{name:<44}{'-':>10}{now:10.2f}   not recorded")
            failures.append(f"{name}: {now:.2f} instructions a sample, and no recorded figure "
                            f"(python tests/cost_check.py --record '{name}')")
            continue
        was = recorded[name]
        change = now / was - 1 if was else (0.0 if now == 0 else float("inf"))
        note = ""
        if change > growth:
            note = f"GREW {change:+.1%}"
            failures.append(f"{name}: {now:.2f} instructions a sample, recorded {was:.2f} "
                            f"({change:+.1%}, more than {growth:.0%})")
        elif change < -growth:
            note = f"fell {change:+.1%}: record it to keep the check tight"
        lines.append(f"{name:<44}{was:10.2f}{now:10.2f}   {note}")
    for name in recorded:
        if name not in figures:
            failures.append(f"{name}: recorded ({recorded[name]:.2f}) but no longer counted; remove it by recording")
    return lines, failures


def record(environment: str, figures: dict[str, float], names: list[str], path: Path = RECORD) -> list[str]:
    """Writes this environment's figures (only those of `names`, when given) and returns what changed."""
    environments = load_record(path)
    table = dict(environments.get(environment, {}))
    unknown = [name for name in names if name not in figures]
    if unknown:
        raise SystemExit(f"cost check: no such case: {', '.join(unknown)}")
    if names:
        table.update({name: figures[name] for name in names})
    else:
        table = dict(figures)
    changed = [f"{name}: {environments.get(environment, {}).get(name, '-')} -> {table.get(name, '-')}"
               for name in sorted(set(table) | set(environments.get(environment, {})))
               if environments.get(environment, {}).get(name) != table.get(name)]
    environments[environment] = dict(sorted(table.items()))
    path.parent.mkdir(exist_ok=True)
    path.write_text(json.dumps({"environments": environments}, indent=1, sort_keys=True) + "\n")
    return changed


def main(argv: list[str]) -> int:
    if argv[:1] == ["--child"]:
        _child(Path(argv[1]))
        return 0
    environment, figures = measure()
    if argv[:1] == ["--record"]:
        changed = record(environment, figures, argv[1:])
        print(f"recorded {len(figures) if not argv[1:] else len(argv[1:])} figures for {environment} in {RECORD}")
        print("\n".join(changed) or "(no figure changed)")
        return 0
    lines, failures = compare(environment, figures, load_record())
    print(f"instructions a sample, counted by callgrind ({environment})")
    print("\n".join(lines))
    if failures:
        print(f"\ncost check FAILED: {len(failures)} case(s)", file=sys.stderr)
        print("\n".join(failures), file=sys.stderr)
        return 1
    print(f"\ncost check passed: {len(figures)} cases within {GROWTH:.0%} of their records")
    return 0


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).parent))
    sys.exit(main(sys.argv[1:]))
