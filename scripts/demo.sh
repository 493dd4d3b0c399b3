#!/usr/bin/env bash
# Builds the project and shows the two monitors at work: on the board's own
# sysfs when it has the converter and GPIO line 30, otherwise on the virtual
# board, with a converter sweep and a few button presses.
set -euo pipefail
# shellcheck source=scripts/common.sh
source "$(dirname "$0")/common.sh"

build_preset default
bin=$repo_root/build
if [[ -e /sys/bus/iio/devices/iio:device0/in_voltage0_raw ]]; then
    echo "Real converter found; running voltprobe on it (Ctrl-C ends it)."
    exec "$bin/voltprobe/voltprobe"
fi
echo "No converter here: running voltprobe and presswatch on the virtual board."
exec "$bin/board/vboard" demo "$bin/voltprobe/voltprobe" "$bin/presswatch/presswatch"
