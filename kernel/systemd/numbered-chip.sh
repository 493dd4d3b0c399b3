#!/bin/sh
# The numbered guest's GPIO chip, one with a dynamic base: "up" makes it,
# "down" takes it away, "level 0|1" sets what its line 30 sees. Where the
# kernel ships gpio-sim (the lane copies it then), a gpio-sim bank of 32
# lines labelled as the guide names the chip (gpio-mockup-A), its level set
# through the line's pull; else gpio-mockup's chip, its level through
# debugfs. Neither chooses its base: the kernel hands it out.
modules=/lane/modules
sim=/sys/kernel/config/gpio-sim/numbered
label=gpio-mockup-A
case $1 in
up)
    if [ -f $modules/gpio-sim.ko ]; then
        grep -q '^gpio_sim ' /proc/modules || insmod $modules/gpio-sim.ko || exit 1
        mountpoint -q /sys/kernel/config || mount -t configfs configfs /sys/kernel/config
        mkdir -p $sim/bank0 &&
            echo 32 >$sim/bank0/num_lines &&
            echo $label >$sim/bank0/label &&
            echo 1 >$sim/live
    else
        insmod $modules/gpio-mockup.ko gpio_mockup_ranges=-1,32
    fi
    ;;
down)
    if [ -d $sim ]; then
        echo 0 >$sim/live && rmdir $sim/bank0 $sim
    else
        rmmod gpio_mockup
    fi
    ;;
level)
    if [ -d $sim ]; then
        pull="pull-down"
        [ "$2" = 1 ] && pull="pull-up"
        echo $pull >"/sys/devices/platform/$(cat $sim/dev_name)/$(cat $sim/bank0/chip_name)/sim_gpio30/pull"
    else
        for file in /sys/kernel/debug/gpio-mockup/gpiochip*/30; do
            [ -e "$file" ] && echo "$2" >"$file" && exit 0
        done
        exit 1
    fi
    ;;
*)
    echo "usage: numbered-chip.sh up|down|level 0|1" >&2
    exit 2
    ;;
esac
