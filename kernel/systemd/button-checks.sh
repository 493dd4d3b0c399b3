#!/bin/bash
# The systemd lane's checks of the operator's say over presswatch.service,
# sourced by checks.sh (whose result, within, active and pin_of they use).
#
# disabled_boot: a boot of its own between the first and the reboot, with
# presswatch.service disabled before it: it stays stopped at boot and when a
# GPIO chip appears, and, enabled again, starts when one does.

# No job for presswatch.service or the set-up is queued.
settled() { ! systemctl list-jobs --no-legend | grep -q -e presswatch -e monitors-board-setup; }

gpio_device_plugged() { systemctl list-units --type=device --no-legend | grep -q gpiochip; }

# The chip's driver goes and comes again, as one that probes late: with the
# set-up stopped, as a set-up that found no chip at boot is, the chip's
# appearance starts it again (the udev rule). systemd starts a device's
# wanted units only when they are not active, so a set-up left active
# would pull nothing in.
chip_again() {
    systemctl stop monitors-board-setup.service
    echo 30 >/sys/class/gpio/unexport 2>/dev/null
    rmmod gpio_mockup
    within 10 bash -c '! systemctl list-units --type=device --no-legend | grep -q gpiochip'
    insmod /lane/modules/gpio-mockup.ko gpio_mockup_ranges=0,32
    udevadm settle
    within 10 gpio_device_plugged
    within 20 active monitors-board-setup.service
    within 10 settled
}

before_disabled_boot() {
    systemctl disable --now presswatch.service >/dev/null 2>&1
    result "presswatch.service disables" disabled "$(systemctl is-enabled presswatch.service)"
    echo disabled >/lane/phase
}

disabled_boot() {
    result "a disabled presswatch.service stays disabled across the reboot" disabled "$(systemctl is-enabled presswatch.service)"
    result "the set-up runs at boot with presswatch.service disabled" yes "$(within 30 active monitors-board-setup.service && echo yes || echo no)"
    within 10 settled
    result "a disabled presswatch.service stays stopped at boot" inactive "$(systemctl is-active presswatch.service)"
    chip_again
    result "a GPIO chip that appears starts the set-up again" active "$(systemctl is-active monitors-board-setup.service)"
    result "a disabled presswatch.service stays stopped when a GPIO chip appears" inactive "$(systemctl is-active presswatch.service)"
    systemctl enable presswatch.service >/dev/null 2>&1
    chip_again
    result "an enabled presswatch.service starts when a GPIO chip appears" yes "$(within 10 active presswatch.service && echo yes || echo no)"
    report
    echo reboot >/lane/phase
    echo "lane: rebooting"
    systemctl reboot
    exit 0
}
