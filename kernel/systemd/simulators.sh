#!/bin/sh
# Loads the simulators at boot. The lifecycle guest: the converter always;
# the GPIO chip only once the checks have seen the set-up wait for a chip
# that came late. The wiring, fleet and load guests: both, always. The numbered guest, a board numbered as newer kernels
# number it: a chip at a dynamic base, and a sensor probed before the
# converter adc0, so that the converter is iio:device1; in its first boot
# only the sensor is there at boot, the checks bring the rest late.
modules=/lane/modules
guest=$(cat /lane/guest 2>/dev/null)
converter=lane
[ "$guest" = numbered ] && converter=adc0
# The interrupt simulator is not there where the kernel has it built in.
for module in configfs industrialio industrialio-configfs industrialio-sw-device irq_sim; do
    [ -f $modules/$module.ko ] && insmod $modules/$module.ko
done
insmod $modules/iio_dummy.ko converter=$converter
mountpoint -q /sys/kernel/config || mount -t configfs configfs /sys/kernel/config
devices=/sys/kernel/config/iio/devices/dummy
if [ "$guest" = numbered ]; then
    mkdir $devices/sensor0
    if [ -e /lane/at-boot ]; then
        mkdir $devices/adc0
        /lane/numbered-chip.sh up
    fi
    exit 0
fi
mkdir $devices/lane
# The bridge guest: a chip at a dynamic base, whose line the bridge serves.
if [ "$guest" = bridge ] || [ "$guest" = bridge-cost ]; then
    insmod $modules/fuse.ko
    insmod $modules/gpio-mockup.ko gpio_mockup_ranges=-1,32
    exit 0
fi
if [ -e /lane/chip-at-boot ] || [ "$guest" = wiring ] || [ "$guest" = fleet ] || [ "$guest" = load ]; then
    insmod $modules/gpio-mockup.ko gpio_mockup_ranges=0,32
fi
