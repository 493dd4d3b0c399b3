#!/bin/sh
# Loads the simulators at boot: the converter always; the GPIO chip only once
# the checks have seen the set-up wait for a chip that came late.
modules=/lane/modules
for module in configfs industrialio industrialio-configfs industrialio-sw-device iio_dummy irq_sim; do
    insmod $modules/$module.ko
done
mountpoint -q /sys/kernel/config || mount -t configfs configfs /sys/kernel/config
mkdir /sys/kernel/config/iio/devices/dummy/lane
if [ -e /lane/chip-at-boot ]; then
    insmod $modules/gpio-mockup.ko gpio_mockup_ranges=0,32
fi
