#!/usr/bin/env bash
# Builds and installs the core into .venv, then runs the whole test suite.
KEMRA_EXTRAS=test
# The first build is quiet for about a minute: say so rather than look hung.
if [ ! -d "$(dirname "${BASH_SOURCE[0]}")/../build" ]; then
    echo "Building the native core into build/ (the first build takes about a minute) ..." >&2
fi
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$KEMRA_ROOT"
exec "$PY" -m pytest "$@"
