#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Starts a Dask cluster on this machine for trying `kemra process INDIR OUTDIR --scheduler
# tcp://127.0.0.1:8786`: a scheduler and N single-threaded workers (default 2), all listening on
# 127.0.0.1 only. Runs in the foreground; Ctrl-C stops the workers and the scheduler.
# Usage: scripts/cluster.sh [WORKERS] [PORT]
KEMRA_EXTRAS=cluster
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
workers="${1:-2}" port="${2:-8786}"
# Settings for tasks as long as whole files (see the file itself).
export DASK_CONFIG="$KEMRA_ROOT/scripts/dask"
"$KEMRA_VENV/bin/dask" scheduler --host 127.0.0.1 --port "$port" --dashboard-address "127.0.0.1:$((port + 1))" &
scheduler=$!
trap 'kill "$scheduler" 2>/dev/null; wait "$scheduler"' EXIT
"$KEMRA_VENV/bin/dask" worker "tcp://127.0.0.1:$port" --host 127.0.0.1 --nworkers "$workers" --nthreads 1 \
    --no-dashboard --dashboard-address 127.0.0.1:0
