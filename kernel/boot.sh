# shellcheck shell=bash
# shellcheck disable=SC2154 # prepare.sh and the lane set what the functions read
# Sourced by the kernel lanes after prepare.sh: how a guest is packed, booted
# and read back, the same for every lane. A guest's /init comes from a busybox
# initramfs; Debian's kernel boots under QEMU's software emulation (this
# machine's KVM cannot run an unmodified guest kernel) with a bound on its
# life; its console, a serial port, is read back as text, where the guest's
# check lines stand. The lane scripts say only what their guests hold and do.

# Makes the initramfs folder $1 afresh: the script $2 as /init, busybox for
# $arch as /bin/busybox with the applets named after it ($3...) as its links,
# and the folders every lane's /init mounts or fills (proc, dev, modules).
initramfs_start() {
    local tree=$1 init=$2 applet
    shift 2
    rm -rf "$tree"
    mkdir -p "$tree"/{bin,proc,dev,modules}
    dpkg-deb --fsys-tarfile "$(ls "$cache"/debs/busybox-static_*_"$arch".deb)" |
        tar -x -O ./bin/busybox >"$tree/bin/busybox"
    chmod 755 "$tree/bin/busybox"
    for applet in "$@"; do
        ln -s busybox "$tree/bin/$applet"
    done
    cp "$init" "$tree/init"
}

# Packs the initramfs folder $1 as the kernel reads it (cpio newc, gzip) into
# $1.gz.
initramfs_pack() {
    (cd "$1" && find . | cpio -o -H newc --quiet | gzip -1) >"$1.gz"
}

# Copies the modules a guest loads into the folder $1: the simulators that
# prepare.sh built, and the two of Debian's they need (configfs, the IIO
# core).
copy_modules() {
    cp "$modules"/*.ko "$root/lib/modules/$kversion/kernel/fs/configfs/configfs.ko" \
        "$root/lib/modules/$kversion/kernel/drivers/iio/industrialio.ko" "$1/"
}

# A Debian root file system with systemd for a guest's disk: bookworm's
# minimal variant with the packages of the comma-separated list $2, made by
# mmdebstrap as a tar in the folder $1, once for each list. Guests side by
# side share it: the first makes it, under a lock, the others wait for it.
# Sets base to its path.
debian_root() {
    local shared=$1 include=$2 lock
    base=$shared/base-$(cksum <<<"$include" | cut -d' ' -f1).tar
    exec {lock}>"$shared/.base-lock"
    flock "$lock"
    if [[ ! -f $base ]]; then
        say "making a Debian root file system with systemd (mmdebstrap)"
        mmdebstrap --quiet --variant=minbase \
            --include="$include" bookworm "$shared/base.new.tar" ||
            {
                say "mmdebstrap failed: no registry?"
                exit 1
            }
        mv "$shared/base.new.tar" "$base"
    fi
    exec {lock}>&-
}

# The disk image $1 (ext4, 1 GiB, labelled $4): the root file system of the
# tar $2 with the files of the folder $3 over it, whose /lane and
# /etc/systemd belong to root. It is made inside a user namespace where this
# user is root, so that the files belong to root on the disk whoever runs
# the lane.
disk_image() {
    local disk=$1 namespace=()
    rm -f "$disk"
    [[ $(id -u) -ne 0 ]] && namespace=(unshare --map-root-user)
    # shellcheck disable=SC2016 # the script expands its own arguments
    "${namespace[@]}" bash -c '
        set -e
        tree=$(mktemp -d)
        trap "rm -rf \"\$tree\"" EXIT
        tar -xf "$1" -C "$tree" --exclude="./dev/*"
        cp -a "$2"/. "$tree"/
        chown -R 0:0 "$tree"/lane "$tree"/etc/systemd
        mkfs.ext4 -q -F -L "$4" -d "$tree" "$3" 1G >/dev/null
    ' lane "$2" "$3" "$disk" "$4"
}

# The drivers that reach a disk (virtio's PCI transport and block device,
# ext4), with the modules they need, copied into the initramfs folder $1's
# modules/, whose file order lists them in the order to load them.
disk_drivers() {
    local tree=$1 module file
    [[ -f $root/lib/modules/$kversion/modules.dep ]] || depmod -b "$root" "$kversion"
    : >"$tree/modules/order"
    for module in virtio_pci virtio_blk ext4; do
        modprobe -d "$root" -S "$kversion" --show-depends "$module" | awk '$1 == "insmod" { print $2 }'
    done | awk '!seen[$0]++' | while read -r file; do
        cp "$file" "$tree/modules/"
        basename "$file" >>"$tree/modules/order"
    done
}

# Boots $arch's kernel once: "boot_guest WHAT LOG SECONDS MEMORY INITRAMFS
# APPEND [QEMU ARGUMENTS...]". WHAT names the boot in the lane's messages;
# the kernel's command line is the serial console, panic=-1 (a panic
# restarts the machine, which -no-reboot turns into QEMU's end) and quiet,
# then APPEND. The guest powers itself off; one that hangs is ended after
# SECONDS (and killed 10 s later). The console goes to LOG, and as text to
# LOG.txt; the check lines of LOG.txt are added to the file $ran.
boot_guest() {
    local what=$1 log=$2 seconds=$3 memory=$4 initramfs=$5 append=$6 qemu console started
    shift 6
    case $arch in
    amd64) qemu=(qemu-system-x86_64 -accel tcg -cpu max -M q35) console=ttyS0 ;;
    arm64) qemu=(qemu-system-aarch64 -accel tcg -M virt -cpu max) console=ttyAMA0 ;;
    armhf) qemu=(qemu-system-arm -accel tcg -M "virt,highmem=off" -cpu cortex-a15) console=ttyAMA0 ;;
    esac
    say "$what: booting $kversion under ${qemu[0]} (TCG)"
    started=$(date +%s)
    timeout --kill-after=10 "$seconds" "${qemu[@]}" -smp 2 -m "$memory" -nographic -no-reboot -nic none \
        -kernel "$kernel" -initrd "$initramfs" "$@" \
        -append "console=$console panic=-1 quiet loglevel=3${append:+ $append}" </dev/null >"$log" 2>&1 || true
    console_text "$log" >"$log.txt"
    say "$what ended after $(($(date +%s) - started)) s; console in $log.txt"
    grep -E '^(ok|not ok) ' "$log.txt" >>"$ran" || true
}

# The check line "NAME" ($1), which passes when a line of the consoles (text
# files $4...) starts with TEXT ($2) and otherwise fails saying WHY ($3).
console_shows() {
    local name=$1 text=$2 why=$3
    shift 3
    if grep -q "^$text" "$@"; then
        echo "ok - $name"
    else
        echo "not ok - $name: $why"
    fi
}

# A console as text: no carriage returns, no terminal escape sequences, and
# the lines that systemd shows as the output of the systemd guests' checks
# unit ("[   41.2] checks.sh[512]: ok - ...") as the checks wrote them.
console_text() {
    tr -d '\r' <"$1" | sed -e 's/\x1b\[[0-9;?]*[a-zA-Z]//g' -e 's/\x1bc//g' \
        -e 's/^.*\[ *[0-9.]*\] checks\.sh\[[0-9]*\]: //'
}

# The end of a console, for a reader of a failure, each line set off by a bar
# so that none reads as a check's line.
console_tail() {
    local console=$1 lines=${2:-40}
    echo "the last $lines lines of $console:"
    tail -n "$lines" "$console" | sed 's/^/  | /'
}
