#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Checks the core's batched powf, sinf, sincosf, tanf and tanhf (src/dsp/library_math*.cpp)
# against the C library for all 2^32 float arguments: every result must be the library's bits.
# It runs twice: as the environment is, then with FMA masked by the glibc.cpu.hwcaps tunable, so
# that GNU libc's other variant of powf, sinf and sincosf is checked too (only those, as tanf and
# tanhf have one variant); each run also lists the arguments where the two variants' results
# differ (the start-up checks in library_math_pow.cpp and library_math.cpp must hold every one).
# powf is checked for the exponents of the effects' gain laws at their default ratios and for 0.7
# (see check_library_math.cpp), or for those given: other ratios give other exponents.
#
#   scripts/check_library_math.sh [--as-is] [--threads N] [--exponents E,E,...] [FUNCTION...]
#
# --as-is: only the run under the environment as it is.
# Running time, measured with 2 threads on this 2-core machine (GNU libc 2.36) while it was shared
# with other work: sinf 576-651 s, sincosf 477-718 s, tanf 458 s, tanhf 190 s, powf 146-374 s per
# exponent; 51 minutes for the first run and 37 for the second, most of it the library's own
# calls. Exits 1 if any result differs.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
both=1
if [ "${1:-}" = "--as-is" ]; then
    both=0
    shift
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# The core's own numeric flags: every product rounded before the sum that uses it.
"${CXX:-c++}" -std=c++20 -O2 -ffp-contract=off -fno-fast-math -pthread -I "$root/src" \
    "$root/scripts/check_library_math.cpp" "$root"/src/dsp/library_math*.cpp -o "$work/check" -lm

status=0
"$work/check" "$@" || status=1
if [ "$both" = 1 ]; then
    # tanf and tanhf have one variant only: the second run checks the others, unless named.
    named=0
    for arg in "$@"; do
        case "$arg" in powf | sinf | sincosf | tanf | tanhf) named=1 ;; esac
    done
    others=()
    [ "$named" = 1 ] || others=(powf sinf sincosf)
    echo "--- with GLIBC_TUNABLES=glibc.cpu.hwcaps=-FMA"
    GLIBC_TUNABLES="${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.cpu.hwcaps=-FMA" \
        "$work/check" "$@" "${others[@]}" || status=1
fi
exit "$status"
