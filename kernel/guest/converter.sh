#!/bin/sh
# Changes the simulated converter, for adc_conformance (its --set-converter) and
# for the checks: COUNT, absent, failing, or sweep A B (adc_conformance
# --help says what each must do). The count is the iio_dummy module's
# parameter voltage0, which channel 0 reads (a negative one is the errno its
# reads fail with); the device comes and goes with its configfs folder.
dummy=/sys/kernel/config/iio/devices/dummy/lane
count=/sys/module/iio_dummy/parameters/voltage0

there() { [ -d $dummy ] || mkdir $dummy; }

case $1 in
absent) [ ! -d $dummy ] || rmdir $dummy ;;
failing) echo -5 >$count && there ;; # EIO
sweep)
    there
    i=0
    while [ $i -lt 400 ]; do
        echo "$2" >$count
        echo "$3" >$count
        i=$((i + 1))
    done
    ;;
*) echo "$1" >$count && there ;;
esac
