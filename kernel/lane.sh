#!/usr/bin/env bash
# The real-kernel lane for one architecture: Debian's own kernel booted in
# QEMU with simulated GPIO and IIO devices, and the built programs checked on
# its real sysfs. Downloads, built modules and the guest's files are kept in
# a cache keyed by the kernel's version, so that a second run needs no
# registry.
set -euo pipefail
# shellcheck source=scripts/common.sh
source "$(dirname "$0")/../scripts/common.sh"

usage() {
    cat <<'USAGE'
usage: kernel/lane.sh amd64|arm64 BUILD_DIR

Boots Debian's kernel for the architecture in QEMU (software emulation) with
the programs of BUILD_DIR (voltprobe, presswatch, gpio_conformance) and runs
the checks of kernel/guest/ on its sysfs. Prints each check's line, then
"ARCH: N passed, N failed"; exits 1 when a check failed or the guest did not
finish.

KERNEL_ABI (default 6.1.0-59) picks the kernel; MONITORS_KERNEL_CACHE (default
~/.cache/sysfs-monitors) holds what is downloaded and built.
USAGE
}

case ${1:-} in
-h | --help)
    usage
    exit 0
    ;;
amd64 | arm64) arch=$1 ;;
*)
    usage >&2
    exit 2
    ;;
esac
if [[ $# -ne 2 ]]; then
    usage >&2
    exit 2
fi
build=$(cd "$2" && pwd)

abi=${KERNEL_ABI:-6.1.0-59}
flavour=$arch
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

# The packages unpacked side by side, as they would be installed.
root=$cache/root
headers=$root/usr/src/linux-headers-$abi-$flavour
if [[ ! -f $headers/.lane-ready ]] || [[ ! -f $root/boot/vmlinuz-$abi-$flavour ]]; then
    say "unpacking"
    mkdir -p "$root"
    for deb in "$cache/debs"/linux-*.deb; do
        dpkg-deb -x "$deb" "$root"
    done
    # The headers include their common part by its installed path.
    sed -i "s|^include /usr/src/|include $root/usr/src/|" "$root"/usr/src/linux-headers-*/Makefile
    touch "$headers/.lane-ready"
fi
kversion=$(basename "$root"/lib/modules/"$abi"-"$flavour")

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
        cross=(ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu- DEB_BUILD_ARCH="$host_arch"
            DEB_HOST_ARCH=arm64 DEB_HOST_GNU_TYPE=aarch64-linux-gnu)
    fi
    make -s -C "$headers" M="$modules" "${cross[@]}" modules >"$work/modules.log" 2>&1 || {
        cat "$work/modules.log" >&2
        say "the simulator modules did not build"
        exit 1
    }
fi

# The guest's files: busybox, the modules, the programs with their
# libraries, and the checks.
guest=$work/initramfs
rm -rf "$guest"
mkdir -p "$guest"/{bin,sbin,proc,sys,dev,tmp,modules,lane}
dpkg-deb --fsys-tarfile "$(ls "$cache"/debs/busybox-static_*_"$arch".deb)" | tar -x -O ./bin/busybox >"$guest/bin/busybox"
chmod 755 "$guest/bin/busybox"
for applet in sh mount insmod poweroff sleep echo cat grep wc tail kill ls head mkdir rmdir uname printf; do
    ln -s busybox "$guest/bin/$applet"
done
cp "$repo_root/kernel/guest/init" "$guest/init"
cp "$repo_root/kernel/guest/checks.sh" "$repo_root/conformance/gpio_rows.txt" "$guest/lane/"
cp "$modules"/*.ko "$guest/modules/"
cp "$root/lib/modules/$kversion/kernel/fs/configfs/configfs.ko" \
    "$root/lib/modules/$kversion/kernel/drivers/iio/industrialio.ko" "$guest/modules/"
for program in voltprobe/voltprobe presswatch/presswatch conformance/gpio_conformance; do
    [[ -x $build/$program ]] || {
        say "no $build/$program: build it first"
        exit 1
    }
    cp "$build/$program" "$guest/lane/"
done
if [[ $arch == "$host_arch" ]]; then
    libs=$(ldd "$guest"/lane/{voltprobe,presswatch,gpio_conformance} | awk '/=>/ { print $3 } /ld-linux/ { print $1 }' | sort -u)
    for lib in $libs; do
        mkdir -p "$guest$(dirname "$lib")"
        cp -L "$lib" "$guest$lib"
    done
else
    mkdir -p "$guest/lib"
    for lib in ld-linux-aarch64.so.1 libc.so.6 libm.so.6 libstdc++.so.6 libgcc_s.so.1; do
        cp -L "/usr/aarch64-linux-gnu/lib/$lib" "$guest/lib/"
    done
fi
(cd "$guest" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initramfs.gz"

# The guest, under software emulation (this machine's KVM cannot run an
# unmodified guest kernel), with a bound on its life.
kernel=$root/boot/vmlinuz-$kversion
if [[ $arch == amd64 ]]; then
    qemu=(qemu-system-x86_64 -accel tcg -cpu max -M q35)
    console=ttyS0
else
    qemu=(qemu-system-aarch64 -accel tcg -M virt -cpu max)
    console=ttyAMA0
fi
log=$work/console.log
say "booting $kversion under ${qemu[0]} (TCG)"
started=$(date +%s)
timeout --kill-after=10 300 "${qemu[@]}" -smp 2 -m 512 -nographic -no-reboot -nic none \
    -kernel "$kernel" -initrd "$work/initramfs.gz" \
    -append "console=$console panic=-1 quiet loglevel=3" </dev/null >"$log" 2>&1 || true
tr -d '\r' <"$log" >"$log.txt"
say "guest ended after $(($(date +%s) - started)) s; console in $log.txt"

grep -E '^lane: kernel' "$log.txt" >&2 || true
grep -E '^(ok|not ok) ' "$log.txt" || true
passed=$(grep -c '^ok ' "$log.txt" || true)
failed=$(grep -c '^not ok ' "$log.txt" || true)
if ! grep -q '^lane: checks end' "$log.txt"; then
    echo "not ok - the guest finished its checks (see $log.txt)"
    failed=$((failed + 1))
fi
echo "$arch: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
