#!/usr/bin/env bash
# Builds the project and runs every test on the virtual board.
# usage: scripts/test.sh [default|ci|dev]   (dev: ASan and UBSan)
set -euo pipefail
# shellcheck source=scripts/common.sh
source "$(dirname "$0")/common.sh"

preset=${1:-default}
build_preset "$preset"
cd "$repo_root"
ctest --preset "$preset"
