#!/usr/bin/env bash
# Builds the two monitors and shows them at work: on the board's own sysfs
# when it has the converter, otherwise on the virtual board, with a converter
# sweep and a few button presses. Ctrl-C ends it, and everything it started.
set -euo pipefail
# shellcheck source=scripts/common.sh
source "$(dirname "$0")/common.sh"

no_arguments "usage: scripts/demo.sh" "$@"

install_packages build
echo "Building the monitors and the vboard tool..."
# Only what the demo runs: the monitors and the vboard tool.
build_preset default voltprobe presswatch vboard_cli >/dev/null
bin=$repo_root/build
if [[ -e /sys/bus/iio/devices/iio:device0/in_voltage0_raw ]]; then
    echo "Real converter found; running voltprobe on it (Ctrl-C ends it)."
    exec "$bin/voltprobe/voltprobe"
fi
echo "No converter here: running voltprobe and presswatch on the virtual board."
exec "$bin/vboard/vboard" demo
