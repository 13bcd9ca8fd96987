#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Builds and installs the core into .venv, then runs every benchmark script in bench/.
KEMRA_EXTRAS=test,bench
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$KEMRA_ROOT"
for script in bench/bench_*.py; do
    "$PY" "$script" "$@"
done
