#!/usr/bin/env bash
# The long form of the reliability suite: voltprobe for 1,000,000 passes and
# presswatch for 100,000 edges with nothing lost or doubled and memory flat,
# 100,000 garbage texts against the oracle, the fault matrix and the signals.
set -euo pipefail
# shellcheck source=scripts/common.sh
source "$(dirname "$0")/common.sh"

no_arguments "usage: scripts/soak.sh   (takes a few minutes; CI runs the short form)" "$@"
install_packages build test
build_preset ci reliability_tests >/dev/null
MONITORS_SOAK_PASSES=1000000 MONITORS_SOAK_EDGES=100000 MONITORS_GARBAGE_TEXTS=100000 \
    "$repo_root/build-ci/tests/reliability_tests"
