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

# shellcheck source=kernel/kernels.sh
source "$repo_root/kernel/kernels.sh"
# The release, named by the caller (its --kernel), by KERNEL_RELEASE, or by
# the ABI that KERNEL_ABI names; bookworm by default.
if [[ -z ${release:-} ]]; then
    release=${KERNEL_RELEASE:-}
    if [[ -z $release && -n ${KERNEL_ABI:-} ]]; then
        release=$(release_of_abi "$KERNEL_ABI") || {
            printf 'lane %s: no release of kernel/kernels.txt has the kernel family of KERNEL_ABI=%s\n' \
                "$arch" "$KERNEL_ABI" >&2
            exit 2
        }
    fi
    release=${release:-bookworm}
fi
pinned=$(kernel_field "$release" 2) || {
    printf 'lane %s: kernel/kernels.txt has no release %s (it has %s)\n' "$arch" "$release" \
        "$(kernel_releases | paste -sd' ' -)" >&2
    exit 2
}
abi=${KERNEL_ABI:-$pinned}
# Each architecture's kernel flavour, and the GNU triplet of its compilers.
case $arch in
amd64) flavour=amd64 triplet=x86_64-linux-gnu kernel_arch=x86 ;;
arm64) flavour=arm64 triplet=aarch64-linux-gnu kernel_arch=arm64 ;;
armhf) flavour=armmp triplet=arm-linux-gnueabihf kernel_arch=arm ;;
esac
cache_root=${MONITORS_KERNEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/sysfs-monitors}
host_arch=$(dpkg --print-architecture)
host_release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")

say() { printf 'lane %s: %s\n' "$arch" "$*" >&2; }

# The release's archive through an apt configuration of the lane's own (its
# sources, lists, package cache and dpkg state, for all three architectures),
# which leaves the machine's apt and dpkg alone. Its lists are fetched once
# a run needs the archive (apt_update), one lane at a time.
apt_state=$cache_root/apt-$release
apt_options=(-o "Dir::Etc::SourceList=$apt_state/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State=$apt_state" -o "Dir::State::Lists=$apt_state/lists"
    -o "Dir::State::status=$apt_state/status" -o "Dir::Cache=$apt_state/cache"
    -o "Dir::Cache::Archives=$apt_state/archives" -o "APT::Architectures::=amd64"
    -o "APT::Architectures::=arm64" -o "APT::Architectures::=armhf"
    -o 'Acquire::Check-Valid-Until=false' -o Debug::NoLocking=1)
[[ $(id -u) -eq 0 ]] && apt_options+=(-o APT::Sandbox::User=root)
apt_updated=
apt_update() {
    [[ -n $apt_updated ]] && return
    local lock mirror=http://deb.debian.org/debian
    mkdir -p "$apt_state"/{lists/partial,archives/partial,cache}
    exec {lock}>"$apt_state/.lock"
    flock "$lock"
    {
        echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $release main"
        if [[ $release != sid ]]; then
            echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $release-updates main"
            echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] ${mirror}-security $release-security main"
        fi
    } >"$apt_state/sources.list"
    touch "$apt_state/status"
    apt-get -q "${apt_options[@]}" update >"$apt_state/update.log" 2>&1 || {
        cat "$apt_state/update.log" >&2
        say "cannot read $release's archive (deb.debian.org)"
        exit 1
    }
    exec {lock}>&-
    apt_updated=yes
}
apt_show() { apt-cache "${apt_options[@]}" "$@" 2>/dev/null; }

# The kernel the release's archive serves: the one pinned while the archive
# has it, else the release's newest (what its linux-image-FLAVOUR depends
# on), which the summary line names. What was resolved is recorded in the
# cache, so that a run with the kernel's packages there needs no registry.
fallback=
resolved=$cache_root/resolved-$release-$arch
if [[ -z ${KERNEL_ABI:-} && -f $resolved ]] && read -r was now <"$resolved" && [[ $was == "$abi" ]]; then
    [[ $now != "$abi" ]] && fallback="the kernel pinned, $abi, has left $release's archive: its newest, $now, ran"
    abi=$now
fi
if [[ ! -f $cache_root/kernel-$abi/$arch.packages ]]; then
    apt_update
    # A kernel is served while both its image and its headers are.
    if ! apt_show show "linux-image-$abi-$flavour:$arch" >/dev/null ||
        ! apt_show show "linux-headers-$abi-$flavour:$arch" >/dev/null; then
        newest=$(apt_show depends "linux-image-$flavour:$arch" |
            sed -nE "s/^ *Depends: <?linux-image-(.*)-$flavour(:$arch)?>?$/\1/p" | head -1)
        if [[ -n ${KERNEL_ABI:-} || -z $newest ]]; then
            say "$release's archive has no linux-image-$abi-$flavour${newest:+ (its newest is $newest)}"
            exit 1
        fi
        fallback="the kernel pinned, $abi, has left $release's archive: its newest, $newest, ran"
        abi=$newest
    fi
    [[ -n ${KERNEL_ABI:-} ]] || echo "$pinned $abi" >"$resolved"
fi
[[ -n $fallback ]] && say "$fallback"
cache=$cache_root/kernel-$abi
work=$cache/$arch
mkdir -p "$cache/debs" "$work"
family=$(kernel_family "$abi")
# The lane's name for the kernel and the CPU, on every line it prints.
lane_label="$release $abi $arch"
say() { printf 'lane %s: %s\n' "$lane_label" "$*" >&2; }

# The packages of the kernel, as the release lays them out, found once in
# its archive's metadata and kept in $cache/ARCH.packages ("NAME:ARCH" a
# line, then "compiler N", the major version of the gcc its headers want):
# the image (on 7.x a small package whose parts are linux-binary-,
# linux-modules- and linux-base-), its headers with their common part and
# the kbuild tools they name (for this machine's architecture, and for
# armhf's modpost, below), the family's source and busybox.
if [[ ! -f $cache/$arch.packages ]]; then
    apt_update
    abi_re=${abi//./\\.}
    abi_re=${abi_re//+/\\+}
    if ! image_depends=$(apt_show depends "linux-image-$abi-$flavour:$arch") ||
        ! headers_depends=$(apt_show depends "linux-headers-$abi-$flavour:$arch"); then
        say "$release's archive has no linux-image-$abi-$flavour or no linux-headers-$abi-$flavour"
        exit 1
    fi
    # The compiler as gcc-N (6.12 on) or linux-compiler-gcc-N-ARCH (6.1).
    kbuild=$(grep -oE 'Depends: <?linux-kbuild-[^ :>]+' <<<"$headers_depends" | head -1 |
        sed 's/.*linux-kbuild-/linux-kbuild-/' || true)
    compiler=$(grep -oE 'Depends: <?(linux-compiler-)?gcc-[0-9]+' <<<"$headers_depends" | head -1 |
        grep -oE '[0-9]+$' || true)
    [[ -n $kbuild && -n $compiler ]] || {
        say "cannot tell the kbuild package or the compiler of linux-headers-$abi-$flavour"
        exit 1
    }
    {
        echo "linux-image-$abi-$flavour:$arch"
        grep -oE "Depends: <?linux-(binary|modules|base)-$abi_re-$flavour" <<<"$image_depends" |
            sed -E "s/^Depends: <?//; s/\$/:$arch/" | sort -u || true
        echo "linux-headers-$abi-$flavour:$arch"
        echo "linux-headers-$abi-common"
        echo "$kbuild:$host_arch"
        # The amd64 kbuild's 32-bit modpost is built with 64-bit pointers
        # and stops on any module with a device table; a 32-bit target's
        # modules go through the armhf kbuild's own, run under qemu-arm.
        [[ $arch == armhf ]] && echo "$kbuild:armhf"
        echo "linux-source-$family"
        echo "busybox-static:$arch"
        echo "compiler $compiler"
    } >"$cache/$arch.packages.new"
    mv "$cache/$arch.packages.new" "$cache/$arch.packages"
fi
mapfile -t kernel_packages < <(grep -v '^compiler ' "$cache/$arch.packages")
compiler=$(sed -n 's/^compiler //p' "$cache/$arch.packages")

# A package's file in the downloads folder.
deb_of() {
    local name=${1%%:*} on=${1##*:}
    [[ $1 == *:* ]] || on='*'
    compgen -G "$cache/debs/${name}_*_$on.deb" | head -1
}

# Debian's packages, downloaded once into the shared folder, one lane at a
# time, through the release's own apt configuration.
fetch() {
    local lock
    exec {lock}>"$cache/debs/.lock"
    flock "$lock"
    local want=() package
    for package in "$@"; do
        [[ -n $(deb_of "$package") ]] || want+=("$package")
    done
    if [[ ${#want[@]} -gt 0 ]]; then
        apt_update
        say "downloading ${want[*]}"
        # Into a folder of the lane's, then moved whole: a file in the shared
        # folder is always complete.
        local incoming=$cache/debs/.incoming-$arch
        rm -rf "$incoming"
        mkdir -p "$incoming"
        (cd "$incoming" && apt-get -q "${apt_options[@]}" download "${want[@]}" >/dev/null) || {
            say "cannot download ${want[*]} from $release's archive"
            exit 1
        }
        mv "$incoming"/*.deb "$cache/debs/"
        rmdir "$incoming"
    fi
    exec {lock}>&-
}
fetch "${kernel_packages[@]}"

exec {arch_lock}>"$work/.lock"
flock "$arch_lock"

# The architecture's packages unpacked side by side, as they would be
# installed, in a root of its own. A kernel whose packages keep everything
# under usr/lib (7.x) gets the link lib -> usr/lib that a merged /usr has,
# so that its modules are found under lib/modules as older kernels' are.
root=$work/root
headers=$root/usr/src/linux-headers-$abi-$flavour
if [[ ! -f $headers/.lane-ready ]]; then
    say "unpacking"
    rm -rf "$root"
    mkdir -p "$root"
    # (Its own name for each: the lanes that source this file name their
    # package $package.)
    for kernel_package in "${kernel_packages[@]}"; do
        [[ $kernel_package == busybox-static:* ]] && continue
        [[ $kernel_package == linux-kbuild-*:armhf && $host_arch != armhf ]] && continue
        dpkg-deb -x "$(deb_of "$kernel_package")" "$root"
    done
    [[ -e $root/lib ]] || ln -s usr/lib "$root/lib"
    # The headers name their common part and their output folder by their
    # installed paths.
    sed -i -E "s@(^include |KBUILD_OUTPUT=|^MAKEARGS := -C )/usr/src/@\1$root/usr/src/@" \
        "$root"/usr/src/linux-headers-*/Makefile
    touch "$headers/.lane-ready"
fi
kversion=$abi-$flavour
kernel=$root/boot/vmlinuz-$kversion
[[ -f $kernel ]] || kernel=$root/lib/modules/$kversion/vmlinuz
kconfig=$root/boot/config-$kversion
[[ -f $kconfig ]] || kconfig=$root/lib/modules/$kversion/config
[[ -f $kernel && -f $kconfig ]] || {
    say "the packages of $kversion hold no kernel image or no config"
    exit 1
}
# Whether the kernel has the option $1 (y or m).
kernel_has() { grep -qE "^$1=[ym]$" "$kconfig"; }

# The simulators, built from the kernel's own sources, again whenever their
# recipe (kernel/modules/) changes, with the compiler the kernel was built
# with: this machine's when the kernel is of its release, else that of a
# minimal root of the kernel's release (mmdebstrap), kept beside the kernel,
# where the build runs in a chroot. The chroot sees the lane's folders at
# the same paths, hard-linked into it.
# A folder for each recipe, so that clones with other recipes sharing the
# cache never build over each other's modules.
recipe=$(cat "$repo_root"/kernel/modules/{Kbuild,patch.sh} | sha256sum | cut -d' ' -f1)
modules=$work/modules-${recipe:0:12}
builder=
if [[ $release != "$host_release" ]]; then
    builder=$cache/builder
fi

# Makes the kernel's release root for building, once, under a lock shared by
# the architectures: make, the kernel's gcc for this machine and for the two
# ARM targets, and qemu-arm for armhf's modpost.
make_builder() {
    local lock
    exec {lock}>"$cache/.builder-lock"
    flock "$lock"
    if [[ ! -f $builder/.lane-ready ]]; then
        say "making a $release root with gcc-$compiler to build the simulators (mmdebstrap)"
        rm -rf "$builder" "$builder.new"
        mmdebstrap --quiet --variant=minbase --aptopt='Acquire::Check-Valid-Until "false"' \
            --include="make,gcc-$compiler,gcc-$compiler-aarch64-linux-gnu,gcc-$compiler-arm-linux-gnueabihf,libc6-dev,libc6-armhf-cross,qemu-user,libelf1t64,xz-utils,kmod" \
            "$release" "$builder.new" >"$cache/builder.log" 2>&1 || {
            cat "$cache/builder.log" >&2
            say "mmdebstrap of $release failed: no registry?"
            exit 1
        }
        mv "$builder.new" "$builder"
        touch "$builder/.lane-ready"
    fi
    exec {lock}>&-
}

# Runs its arguments in the builder's chroot, in a mount namespace of its
# own (and a user namespace, when not root) where the machine's /dev and
# /proc are bound into it (objtool reads its limits there).
in_builder() {
    local namespace=(unshare --mount)
    [[ $(id -u) -ne 0 ]] && namespace+=(--map-root-user)
    # shellcheck disable=SC2016 # the inner shell expands them
    "${namespace[@]}" bash -c 'mount --rbind /dev "$0/dev" && mount --rbind /proc "$0/proc" && exec chroot "$0" "$@"' "$builder" "$@"
}

if [[ $(cat "$modules/.recipe" 2>/dev/null) != "$recipe" ]]; then
    say "building the simulator modules with gcc-$compiler"
    source_tree=$work/linux-source
    rm -rf "$source_tree"
    mkdir -p "$source_tree.new"
    tar -xJf "$root"/usr/src/linux-source-*.tar.xz -C "$source_tree.new" --strip-components=1 \
        --wildcards '*/kernel/irq/irq_sim.c' '*/drivers/gpio/gpio-mockup.c' \
        '*/drivers/gpio/gpiolib.h' '*/drivers/iio/industrialio-configfs.c' \
        '*/drivers/iio/industrialio-sw-device.c' '*/drivers/iio/dummy/iio_simple_dummy.[ch]'
    mv "$source_tree.new" "$source_tree"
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
    # The kernel's compiler by its versioned name, and no BTF for the
    # modules (it would want pahole, and a guest loads them without it).
    if [[ -n $builder ]]; then
        prefix=
        [[ $arch != "$host_arch" ]] && prefix=$triplet-
        cross+=(CC="${prefix}gcc-$compiler" HOSTCC="gcc-$compiler" CONFIG_DEBUG_INFO_BTF_MODULES=)
    fi
    modpost_runner=qemu-arm
    if [[ $arch == armhf && $host_arch != armhf ]]; then
        armhf_kbuild=$work/kbuild-armhf
        if [[ ! -d $armhf_kbuild ]]; then
            dpkg-deb -x "$(deb_of "$(grep '^linux-kbuild-.*:armhf$' "$cache/$arch.packages")")" "$armhf_kbuild.new"
            mv "$armhf_kbuild.new" "$armhf_kbuild"
        fi
        modpost32=$(find "$root/usr/lib/" -maxdepth 4 -path '*linux-kbuild-*' -name modpost.real-lsb-32)
        armhf_modpost=$(find "$armhf_kbuild" -name modpost.real-lsb-32)
        printf '#!/bin/sh\nexec %s -L /usr/%s "%s" "$@"\n' "$modpost_runner" "$triplet" "$armhf_modpost" >"$modpost32"
        chmod 755 "$modpost32"
    fi
    build_command=(make -s -C "$headers" M="$modules" "${cross[@]}" modules)
    if [[ -n $builder ]]; then
        make_builder
        # The lane's folders at their own paths inside the chroot, hard-linked.
        rm -rf "${builder:?}$work"
        mkdir -p "$builder$work"
        cp -al "$root" "$modules" "$builder$work/"
        [[ -d $work/kbuild-armhf ]] && cp -al "$work/kbuild-armhf" "$builder$work/"
        build_command=(in_builder "${build_command[@]}")
    fi
    "${build_command[@]}" >"$work/modules.log" 2>&1 || {
        cat "$work/modules.log" >&2
        say "the simulator modules did not build"
        exit 1
    }
    if [[ -n $builder ]]; then
        cp "$builder$modules"/*.ko "$modules/"
        rm -rf "${builder:?}$work"
    fi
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
