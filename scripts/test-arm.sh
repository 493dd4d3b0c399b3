#!/usr/bin/env bash
# Cross-builds the programs for the board's 32-bit ARM and runs the test
# suite against those binaries under qemu-arm, on the virtual board.
set -euo pipefail
# shellcheck source=scripts/common.sh
source "$(dirname "$0")/common.sh"

install_packages g++-arm-linux-gnueabihf qemu-user
build_preset ci
cmake --preset arm -S "$repo_root" >/dev/null
cmake --build --preset arm

cd "$repo_root"
MONITORS_EMULATOR="qemu-arm -L /usr/arm-linux-gnueabihf" \
    MONITORS_VOLTPROBE="$repo_root/build-arm/voltprobe/voltprobe" \
    MONITORS_PRESSWATCH="$repo_root/build-arm/presswatch/presswatch" \
    ctest --preset ci
