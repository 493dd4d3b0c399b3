#!/bin/sh
# voltprobe's loop as a user would write it in shell.
attribute=/sys/bus/iio/devices/iio:device0/in_voltage0_raw
while :; do
    if read -r raw <"$attribute" 2>/dev/null; then
        awk -v count="$raw" 'BEGIN { printf "%.2g V\n", count / 4096 * 1.8 }'
    fi
    sleep 0.5
done
