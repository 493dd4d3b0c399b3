# shellcheck shell=bash
# Sourced by the kernel lanes: Debian's kernel for $arch and the simulator
# modules it lacks, built from its own sources, all kept in a cache keyed by
# the kernel's version. Sets cache, work, root, kversion, kernel, modules,
# host_arch and run.
#
# Lanes run side by side, also from an empty cache: the downloads folder is
# shared under a lock, and everything else is the architecture's own (its apt
# lists, its unpacked root, its modules), made under that architecture's lock
# so that two lanes of one architecture (the amd64 guest and the systemd one)
# never build it twice or read it half made. What a guest writes as it runs
# (its initramfs, disk, consoles, what it must run and what it ran) goes in
# $run, a folder of this run alone, so that lanes sharing the cache, two runs
# of one lane among them, never write each other's files.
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

# Debian's packages, downloaded once into the shared folder, one lane at a
# time; the other architecture's through an apt configuration of the lane's
# own (lists and package cache of its own), which leaves the machine's alone.
fetch() {
    local lock
    exec {lock}>"$cache/debs/.lock"
    flock "$lock"
    local want=() package
    for package in "$@"; do
        local file="${package%%:*}_*.deb"
        [[ $package == *:* ]] && file="${package%%:*}_*_${package##*:}.deb"
        compgen -G "$cache/debs/$file" >/dev/null || want+=("$package")
    done
    if [[ ${#want[@]} -gt 0 ]]; then
        say "downloading ${want[*]}"
        local apt=()
        if [[ $arch != "$(dpkg --print-architecture)" ]]; then
            local state=$work/apt
            mkdir -p "$state/lists/partial" "$state/archives/partial" "$state/cache"
            apt=(-o "APT::Architectures::=$arch" -o "Dir::State::Lists=$state/lists"
                -o "Dir::Cache=$state/cache" -o "Dir::Cache::Archives=$state/archives"
                -o Debug::NoLocking=1)
            [[ $(id -u) -eq 0 ]] && apt+=(-o APT::Sandbox::User=root)
            apt-get -q "${apt[@]}" update >/dev/null
        fi
        [[ $(id -u) -eq 0 ]] && apt+=(-o APT::Sandbox::User=root)
        # Into a folder of the lane's, then moved whole: a file in the shared
        # folder is always complete.
        local incoming=$cache/debs/.incoming-$arch
        rm -rf "$incoming"
        mkdir -p "$incoming"
        (cd "$incoming" && apt-get -q "${apt[@]}" download "${want[@]}" >/dev/null) || {
            say "cannot download ${want[*]}: no registry, or no such kernel ($abi)"
            exit 1
        }
        mv "$incoming"/*.deb "$cache/debs/"
        rmdir "$incoming"
    fi
    exec {lock}>&-
}

host_arch=$(dpkg --print-architecture)
image=linux-image-$abi-$flavour
headers_package=linux-headers-$abi-$flavour
fetch "$image:$arch" "$headers_package:$arch" "linux-headers-$abi-common" \
    "linux-kbuild-${abi%.*-*}:$host_arch" "linux-source-${abi%.*-*}" "busybox-static:$arch"
# The amd64 kbuild's 32-bit modpost is built with 64-bit pointers and stops
# on any module with a device table; a 32-bit target's modules go through the
# armhf kbuild's own, run under qemu-arm.
[[ $arch == armhf ]] && fetch "linux-kbuild-${abi%.*-*}:armhf"

exec {arch_lock}>"$work/.lock"
flock "$arch_lock"

# The architecture's packages unpacked side by side, as they would be
# installed, in a root of its own.
root=$work/root
headers=$root/usr/src/linux-headers-$abi-$flavour
if [[ ! -f $headers/.lane-ready ]] || [[ ! -f $root/boot/vmlinuz-$abi-$flavour ]]; then
    say "unpacking"
    rm -rf "$root"
    mkdir -p "$root"
    for deb in "$cache"/debs/{"$image","$headers_package"}_*_"$arch".deb \
        "$cache"/debs/linux-headers-"$abi"-common_*.deb \
        "$cache"/debs/linux-kbuild-"${abi%.*-*}"_*_"$host_arch".deb \
        "$cache"/debs/linux-source-"${abi%.*-*}"_*.deb; do
        dpkg-deb -x "$deb" "$root"
    done
    # The headers include their common part by its installed path.
    sed -i "s|^include /usr/src/|include $root/usr/src/|" "$root"/usr/src/linux-headers-*/Makefile
    touch "$headers/.lane-ready"
fi
kversion=$(basename "$root"/lib/modules/"$abi"-"$flavour")
kernel=$root/boot/vmlinuz-$kversion

# The simulators, built from the kernel's own sources, again whenever their
# recipe (kernel/modules/) changes.
modules=$work/modules
recipe=$(cat "$repo_root"/kernel/modules/{Kbuild,patch.sh} | sha256sum | cut -d' ' -f1)
if [[ $(cat "$modules/.recipe" 2>/dev/null) != "$recipe" ]]; then
    say "building the simulator modules"
    source_tree=$work/linux-source
    if [[ ! -d $source_tree ]]; then
        mkdir -p "$source_tree.new"
        tar -xJf "$root"/usr/src/linux-source-*.tar.xz -C "$source_tree.new" --strip-components=1 \
            --wildcards '*/kernel/irq/irq_sim.c' '*/drivers/gpio/gpio-mockup.c' \
            '*/drivers/gpio/gpiolib.h' '*/drivers/iio/industrialio-configfs.c' \
            '*/drivers/iio/industrialio-sw-device.c' '*/drivers/iio/dummy/iio_simple_dummy.[ch]'
        mv "$source_tree.new" "$source_tree"
    fi
    rm -rf "$modules"
    mkdir -p "$modules"
    cp "$source_tree"/kernel/irq/irq_sim.c "$source_tree"/drivers/gpio/gpio-mockup.c \
        "$source_tree"/drivers/gpio/gpiolib.h "$source_tree"/drivers/iio/industrialio-configfs.c \
        "$source_tree"/drivers/iio/industrialio-sw-device.c \
        "$source_tree"/drivers/iio/dummy/iio_simple_dummy.[ch] "$repo_root/kernel/modules/Kbuild" \
        "$modules/"
    # shellcheck source=kernel/modules/patch.sh
    if ! (cd "$modules" && source "$repo_root/kernel/modules/patch.sh"); then
        say "the kernel's sources changed: the simulators' patches no longer apply"
        exit 1
    fi
    cross=()
    if [[ $arch != "$host_arch" ]]; then
        cross=(ARCH="$kernel_arch" CROSS_COMPILE="$triplet-" DEB_BUILD_ARCH="$host_arch"
            DEB_HOST_ARCH="$arch" DEB_HOST_GNU_TYPE="$triplet")
    fi
    if [[ $arch == armhf && $host_arch != armhf ]]; then
        armhf_kbuild=$work/kbuild-armhf
        if [[ ! -d $armhf_kbuild ]]; then
            dpkg-deb -x "$(ls "$cache"/debs/linux-kbuild-*_armhf.deb)" "$armhf_kbuild.new"
            mv "$armhf_kbuild.new" "$armhf_kbuild"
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
    echo "$recipe" >"$modules/.recipe"
fi
exec {arch_lock}>&-

# This run's own folder, under the cache (the disk images are large for /tmp).
# It goes when the lane ends with 0; a lane that failed keeps it, and says
# where, for a reader of its consoles. A caller that sets an EXIT trap of its
# own calls end_run from it.
# Those kept more than two days ago go.
find "$cache" -maxdepth 1 -name 'run-*' -mtime +1 -exec rm -rf {} + 2>/dev/null || true
run=$(mktemp -d "$cache/run-$arch.XXXXXX")
# shellcheck disable=SC2317 # called by the trap
end_run() {
    local status=$?
    if [[ $status -eq 0 ]]; then
        rm -rf "$run"
    else
        say "this run's files are kept in $run"
    fi
    return "$status"
}
trap end_run EXIT
