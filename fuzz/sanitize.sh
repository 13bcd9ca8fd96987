#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Builds the DSP core with g++ under AddressSanitizer + UndefinedBehaviorSanitizer and under
# ThreadSanitizer, then runs a bounded randomised pass of every effect type through each, checks
# the kernels the bindings hand whole arrays to (sample conversions, mixing, the plan pool), and
# replays the saved fuzz regressions. Any sanitizer report or harness failure fails the script.
#
#   KEMRA_SANITIZE_SECONDS  time for each stress pass (default 60)
#   KEMRA_SANITIZE_SEED     seed of the random cases (default 1; the same seed is the same cases)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

SECONDS_PER_PASS="${KEMRA_SANITIZE_SECONDS:-60}"
SEED="${KEMRA_SANITIZE_SEED:-1}"
JOBS="$(nproc 2>/dev/null || echo 2)"

if ! command -v g++ >/dev/null || ! command -v cmake >/dev/null || ! command -v python3 >/dev/null; then
    echo "sanitize.sh needs g++, cmake and python3" >&2
    exit 1
fi

# Every report is fatal (abort_on_error lets the harness print the case it was running).
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:quarantine_size_mb=32:malloc_context_size=20"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1"

build() {
    local dir="$1" sanitizers="$2"
    cmake -S fuzz -B "$dir" -DCMAKE_CXX_COMPILER=g++ -DKEMRA_SANITIZE="$sanitizers" >/dev/null
    cmake --build "$dir" -j "$JOBS" --target kemra_stress kemra_fuzz_replay kemra_interrupt_check kemra_callback_check \
        kemra_fft_check kemra_kernels_check >/dev/null
}

echo "== building the core with ASan + UBSan"
build build/harness-asan "address,undefined"
echo "== building the core with TSan"
build build/harness-tsan "thread"

echo "== the registry against the reference table"
# A type the harness fuzzes must have its documented entry (keys, ranges, NaN behaviour), and the
# reference table may name no type the core lacks. The table needs only the standard library.
registered="$(build/harness-asan/kemra_stress --types)"
documented="$(python3 -c '
import sys
sys.path.insert(0, "python")
from kemra.chains.reference import EFFECTS
print("\n".join(EFFECTS))')"
if [ "$registered" != "$documented" ]; then
    echo "registered types (<) and reference entries (>) differ:" >&2
    diff <(echo "$registered") <(echo "$documented") >&2 || true
    exit 1
fi
echo "== ASan + UBSan: saved fuzz regressions (each must be canonical: see fuzz/README.md)"
build/harness-asan/kemra_fuzz_replay fuzz/regressions
echo "== ASan + UBSan: walks asked to stop"
build/harness-asan/kemra_interrupt_check
echo "== ASan + UBSan: streams called as an audio callback calls them"
build/harness-asan/kemra_callback_check
echo "== ASan + UBSan: FFT round trips of every size, both paths"
build/harness-asan/kemra_fft_check --seed "$SEED"
echo "== ASan + UBSan: sample conversions on random bytes, mixing, plan pools"
build/harness-asan/kemra_kernels_check --seed "$SEED" --rounds 2000
echo "== ASan + UBSan: random cases for ${SECONDS_PER_PASS} s"
build/harness-asan/kemra_stress --seed "$SEED" --iterations 100000000 --seconds "$SECONDS_PER_PASS"
echo "== TSan: walks asked to stop"
build/harness-tsan/kemra_interrupt_check
echo "== TSan: streams called as an audio callback calls them"
build/harness-tsan/kemra_callback_check
echo "== TSan: FFT round trips, one plan shared by two threads"
build/harness-tsan/kemra_fft_check --seed "$SEED" --rounds 4
echo "== TSan: plan pools of three threads, closed from two"
build/harness-tsan/kemra_kernels_check --seed "$SEED" --rounds 121 --threads 3
echo "== TSan: random cases on two threads for ${SECONDS_PER_PASS} s"
build/harness-tsan/kemra_stress --seed "$SEED" --iterations 100000000 --seconds "$SECONDS_PER_PASS" --threads 2
echo "sanitizer passes: no report"
