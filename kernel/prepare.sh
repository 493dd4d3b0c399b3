# shellcheck shell=bash
# Sourced by the kernel lanes: Debian's kernel for $arch and the simulator
# modules it lacks, built from its own sources, all kept in a cache keyed by
# the kernel's version. Sets cache, work, root, kversion, kernel, modules and
# host_arch.
# shellcheck disable=SC2034 # the variables are the caller's
: "${arch:?}" "${repo_root:?}"

abi=${KERNEL_ABI:-6.1.0-59}
# Each architecture's kernel flavour, and the GNU triplet of its compilers.
case $arch in
amd64) flavour=amd64 triplet=x86_64-linux-gnu kernel_arch=x86 ;;
arm64) flavour=arm64 triplet=aarch64-linux-gnu kernel_arch=arm64 ;;
armhf) flavour=armmp triplet=arm-linux-gnueabihf kernel_arch=arm ;;
esac
cache=${MONITORS_KERNEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/sysfs-monitors}/kernel-$abi
work=$cache/$arch
mkdir -p "$cache/debs" "$work"

say() { printf 'lane %s: %s\n' "$arch" "$*" >&2; }

# Debian's packages, downloaded once; the other architecture's through an
# apt configuration of the lane's own, which leaves the machine's alone.
fetch() {
    local want=() package
    for package in "$@"; do
        local file="${package%%:*}_*.deb"
        [[ $package == *:* ]] && file="${package%%:*}_*_${package##*:}.deb"
        compgen -G "$cache/debs/$file" >/dev/null || want+=("$package")
    done
    [[ ${#want[@]} -eq 0 ]] && return 0
    say "downloading ${want[*]}"
    local apt=()
    if [[ $arch != "$(dpkg --print-architecture)" ]]; then
        mkdir -p "$cache/apt/lists/partial" "$cache/apt/archives/partial"
        apt=(-o "APT::Architectures::=$arch" -o "Dir::State::Lists=$cache/apt/lists"
            -o "Dir::Cache::Archives=$cache/apt/archives" -o Debug::NoLocking=1)
        [[ $(id -u) -eq 0 ]] && apt+=(-o APT::Sandbox::User=root)
        apt-get -q "${apt[@]}" update >/dev/null
    fi
    [[ $(id -u) -eq 0 ]] && apt+=(-o APT::Sandbox::User=root)
    (cd "$cache/debs" && apt-get -q "${apt[@]}" download "${want[@]}" >/dev/null) || {
        say "cannot download ${want[*]}: no registry, or no such kernel ($abi)"
        exit 1
    }
}

host_arch=$(dpkg --print-architecture)
fetch "linux-image-$abi-$flavour:$arch" "linux-headers-$abi-$flavour:$arch" \
    "linux-headers-$abi-common" "linux-kbuild-${abi%.*-*}:$host_arch" \
    "linux-source-${abi%.*-*}" "busybox-static:$arch"
# The amd64 kbuild's 32-bit modpost is built with 64-bit pointers and stops
# on any module with a device table; a 32-bit target's modules go through the
# armhf kbuild's own, run under qemu-arm.
[[ $arch == armhf ]] && fetch "linux-kbuild-${abi%.*-*}:armhf"

# The packages unpacked side by side, as they would be installed.
root=$cache/root
headers=$root/usr/src/linux-headers-$abi-$flavour
if [[ ! -f $headers/.lane-ready ]] || [[ ! -f $root/boot/vmlinuz-$abi-$flavour ]]; then
    say "unpacking"
    mkdir -p "$root"
    for deb in "$cache/debs"/linux-*.deb; do
        [[ $deb == *linux-kbuild-*_armhf.deb && $host_arch != armhf ]] && continue
        dpkg-deb -x "$deb" "$root"
    done
    # The headers include their common part by its installed path.
    sed -i "s|^include /usr/src/|include $root/usr/src/|" "$root"/usr/src/linux-headers-*/Makefile
    touch "$headers/.lane-ready"
fi
kversion=$(basename "$root"/lib/modules/"$abi"-"$flavour")
kernel=$root/boot/vmlinuz-$kversion

# The simulators, built from the kernel's own sources.
modules=$work/modules
if ! compgen -G "$modules/*.ko" >/dev/null || [[ $(find "$modules" -name '*.ko' | wc -l) -ne 5 ]]; then
    say "building the simulator modules"
    source_tree=$cache/linux-source
    if [[ ! -d $source_tree ]]; then
        mkdir -p "$source_tree"
        tar -xJf "$root"/usr/src/linux-source-*.tar.xz -C "$source_tree" --strip-components=1 \
            --wildcards '*/kernel/irq/irq_sim.c' '*/drivers/gpio/gpio-mockup.c' \
            '*/drivers/gpio/gpiolib.h' '*/drivers/iio/industrialio-configfs.c' \
            '*/drivers/iio/industrialio-sw-device.c' '*/drivers/iio/dummy/iio_simple_dummy.[ch]'
    fi
    rm -rf "$modules"
    mkdir -p "$modules"
    cp "$source_tree"/kernel/irq/irq_sim.c "$source_tree"/drivers/gpio/gpio-mockup.c \
        "$source_tree"/drivers/gpio/gpiolib.h "$source_tree"/drivers/iio/industrialio-configfs.c \
        "$source_tree"/drivers/iio/industrialio-sw-device.c \
        "$source_tree"/drivers/iio/dummy/iio_simple_dummy.[ch] "$repo_root/kernel/modules/Kbuild" \
        "$modules/"
    # irq_to_desc() is not exported to modules; generic_handle_irq() reaches
    # the same handler. As a module it needs a licence.
    sed -i 's/handle_simple_irq(irq_to_desc(irqnum));/generic_handle_irq(irqnum);/' "$modules/irq_sim.c"
    printf '\n#include <linux/module.h>\nMODULE_LICENSE("GPL");\n' >>"$modules/irq_sim.c"
    # The converter's channel 0 stores a written count, so that a check can
    # set what voltprobe reads.
    sed -i -e 's/if (chan->output == 0)$/if (chan->output == 0 \&\& chan->differential)/' \
        -e 's/st->dac_val = val;/if (chan->output) st->dac_val = val; else st->single_ended_adc_val = val;/' \
        "$modules/iio_simple_dummy.c"
    if ! grep -q 'generic_handle_irq(irqnum)' "$modules/irq_sim.c" ||
        ! grep -q 'single_ended_adc_val = val' "$modules/iio_simple_dummy.c"; then
        say "the kernel's sources changed: the simulators' patches no longer apply"
        exit 1
    fi
    cross=()
    if [[ $arch != "$host_arch" ]]; then
        cross=(ARCH="$kernel_arch" CROSS_COMPILE="$triplet-" DEB_BUILD_ARCH="$host_arch"
            DEB_HOST_ARCH="$arch" DEB_HOST_GNU_TYPE="$triplet")
    fi
    if [[ $arch == armhf && $host_arch != armhf ]]; then
        armhf_kbuild=$cache/kbuild-armhf
        if [[ ! -d $armhf_kbuild ]]; then
            dpkg-deb -x "$(ls "$cache"/debs/linux-kbuild-*_armhf.deb)" "$armhf_kbuild"
        fi
        modpost32=$(find "$root/usr/lib/linux-kbuild-${abi%.*-*}" -name modpost.real-lsb-32)
        armhf_modpost=$(find "$armhf_kbuild" -name modpost.real-lsb-32)
        printf '#!/bin/sh\nexec qemu-arm -L /usr/%s "%s" "$@"\n' "$triplet" "$armhf_modpost" >"$modpost32"
        chmod 755 "$modpost32"
    fi
    make -s -C "$headers" M="$modules" "${cross[@]}" modules >"$work/modules.log" 2>&1 || {
        cat "$work/modules.log" >&2
        say "the simulator modules did not build"
        exit 1
    }
fi

