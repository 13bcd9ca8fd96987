#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The instruction-count check (tests/cost_check.py): installs valgrind where it is missing (with
# apt-get, as root or through sudo), builds and installs the core into .venv as scripts/test.sh
# does, then counts every case under callgrind and compares it with tests/data/costs.json. Fails
# when a case costs more than 10 % over its record. Arguments go to tests/cost_check.py:
#   bash scripts/cost_check.sh --record [CASE...]   records this environment's figures
set -euo pipefail
if ! command -v valgrind >/dev/null 2>&1; then
    if [ "$(id -u)" = 0 ]; then
        SUDO=()
    elif command -v sudo >/dev/null 2>&1; then
        SUDO=(sudo)
    else
        echo "cost_check.sh needs valgrind: install it (apt-get install valgrind)" >&2
        exit 1
    fi
    echo "Installing valgrind ..." >&2
    "${SUDO[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -qq valgrind >/dev/null
fi
KEMRA_EXTRAS=test
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$KEMRA_ROOT"
exec "$PY" tests/cost_check.py "$@"
