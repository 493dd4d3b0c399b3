# shellcheck shell=bash
# shellcheck disable=SC2154 # prepare.sh and the lane set what the functions read
# Sourced by the kernel lanes after prepare.sh: how a guest is packed, booted
# and read back, the same for every lane. A guest's /init comes from a busybox
# initramfs; Debian's kernel boots under QEMU's software emulation (this
# machine's KVM cannot run an unmodified guest kernel) with a bound on its
# life; its console, a serial port, is read back as text, where the guest's
# check lines stand. The lane scripts say only what their guests hold and do.

# Makes the initramfs folder $1 afresh: the script $2 as /init, busybox for
# $arch (the release's, at /bin or /usr/bin in its package) as /bin/busybox with the applets named after it ($3...) as its links,
# and the folders every lane's /init mounts or fills (proc, dev, modules).
initramfs_start() {
    local tree=$1 init=$2 applet
    shift 2
    rm -rf "$tree"
    mkdir -p "$tree"/{bin,proc,dev,modules}
    dpkg-deb --fsys-tarfile "$(ls "$cache"/debs/busybox-static_*_"$arch".deb)" |
        tar -x -O --wildcards "./*bin/busybox" >"$tree/bin/busybox"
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

# Copies the modules a guest loads into the folder $1, each as a plain .ko:
# the simulators that prepare.sh built, and those of Debian's they need
# (configfs, the IIO core; on a kernel that ships it, gpio-sim and what it
# needs), decompressed where Debian ships them as .ko.xz. A module built for
# another kernel stops the lane here, naming it: the guest's kernel would
# refuse it, or worse, load it.
copy_modules() {
    local into=$1 module file magic
    cp "$modules"/*.ko "$into/"
    for module in fs/configfs/configfs drivers/iio/industrialio ${kernel_modules:-}; do
        file=$(compgen -G "$root/lib/modules/$kversion/kernel/$module.ko*" | head -1)
        [[ -n $file ]] || {
            say "$kversion ships no $module module"
            exit 1
        }
        case $file in
        *.xz) xz -dc "$file" >"$into/$(basename "$module").ko" ;;
        *.zst) zstd -qdc "$file" >"$into/$(basename "$module").ko" ;;
        *) cp "$file" "$into/" ;;
        esac
    done
    for file in "$into"/*.ko; do
        magic=$(modinfo -F vermagic "$file" 2>/dev/null | cut -d' ' -f1)
        [[ $magic == "$kversion" ]] || {
            say "$(basename "$file") was built for ${magic:-no kernel it names}, not for $kversion: refused (remove $modules to build it again)"
            exit 1
        }
    done
}

# A Debian root file system with systemd for a guest's disk: $release's
# minimal variant for $arch with the packages of the comma-separated list
# $2, made by mmdebstrap as a tar in the folder $1, once for each list.
# Guests side by side share it: the first makes it, under a lock, the others
# wait for it. Sets base to its path. Another architecture's maintainer
# scripts run under qemu-user (static, from Debian's qemu-user-static,
# unpacked in the cache), registered with binfmt_misc in a user namespace of
# the build's own, so that the machine's own binfmt_misc stays as it is.
debian_root() {
    local shared=$1 include=$2 lock
    base=$shared/base-$(cksum <<<"$include" | cut -d' ' -f1).tar
    exec {lock}>"$shared/.base-lock"
    flock "$lock"
    if [[ ! -f $base ]]; then
        say "making a Debian root file system of $release with systemd for $arch (mmdebstrap)"
        local make=(mmdebstrap --quiet --variant=minbase --architectures="$arch"
            --aptopt='Acquire::Check-Valid-Until "false"' --include="$include" "$release" "$shared/base.new.tar")
        if [[ $arch != "$host_arch" ]]; then
            foreign_interpreter
            make=(in_binfmt_namespace "$binfmt" "${make[@]}")
        fi
        "${make[@]}" >"$shared/base.log" 2>&1 || {
            cat "$shared/base.log" >&2
            say "mmdebstrap failed: no registry?"
            exit 1
        }
        mv "$shared/base.new.tar" "$base"
    fi
    exec {lock}>&-
}

# qemu-user's static emulator of $arch, downloaded once (this machine's apt)
# and unpacked in the cache; sets binfmt to its binfmt_misc registration,
# its own path in place of the package's, with the F flag (the emulator
# opened at registration, so that it runs in a chroot).
foreign_interpreter() {
    local lock static=$cache_root/qemu-user-static name=aarch64 interpreter
    [[ $arch == armhf ]] && name=arm
    exec {lock}>"$cache_root/.qemu-user-static-lock"
    flock "$lock"
    if [[ ! -x $static/usr/bin/qemu-$name-static ]]; then
        rm -rf "$static" "$static.new"
        mkdir -p "$static.new"
        (cd "$static.new" && apt-get -q download qemu-user-static >/dev/null 2>&1 &&
            dpkg-deb -x qemu-user-static_*.deb . && rm qemu-user-static_*.deb) || {
            say "cannot download qemu-user-static"
            exit 1
        }
        mv "$static.new" "$static"
    fi
    exec {lock}>&-
    interpreter=$static/usr/bin/qemu-$name-static
    binfmt=$(sed -E "s|:[^:]*:[A-Z]*\$|:$interpreter:F|" "$static/usr/lib/binfmt.d/qemu-$name.conf")
}

# Runs its arguments (after the registration $1) in a user namespace where
# this machine's users 0-65535 are themselves, with a binfmt_misc of its own
# that runs $arch's programs with the emulator. The namespace's maps are
# written from here, as root may.
in_binfmt_namespace() {
    local binfmt=$1 fifo pid status=0
    shift
    fifo=$(mktemp -u)
    mkfifo "$fifo"
    # shellcheck disable=SC2016 # the inner shell expands them
    unshare --user --mount bash -c 'read -r _ <"$0" && rm -f "$0" &&
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc &&
        echo "$1" >/proc/sys/fs/binfmt_misc/register && shift && exec "$@"' "$fifo" "$binfmt" "$@" &
    pid=$!
    until [[ $(readlink "/proc/$pid/ns/user") != "$(readlink /proc/self/ns/user)" ]]; do
        running "$pid" || break
        sleep 0.05
    done
    { echo "0 0 65536" >"/proc/$pid/uid_map" && echo "0 0 65536" >"/proc/$pid/gid_map" && echo go >"$fifo"; } ||
        kill "$pid" 2>/dev/null
    wait "$pid" || status=$?
    rm -f "$fifo"
    return "$status"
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
        module=$(basename "$file")
        case $file in
        *.xz) xz -dc "$file" >"$tree/modules/${module%.xz}" ;;
        *) cp "$file" "$tree/modules/" ;;
        esac
        echo "${module%.xz}" >>"$tree/modules/order"
    done
}

# How long a guest may print nothing on its console before it is taken to be
# stuck and ended (MONITORS_KERNEL_QUIET, in seconds). A guest is bounded by
# its progress, not by its time: under load the emulator runs slower, and a
# guest that goes on printing goes on. The longest stretches without output
# of sound guests, measured here on all eight side by side (15 cores, load
# about 6), were 6-8 s for the plain guests, 12-15 s for most systemd boots,
# 24 s for the fleet guest (its idle floods, 30 s of wall time) and 37 s for
# the load guest (board2's huge entry, a wait of at most 60 s); most of such
# a stretch is a wait bounded in wall time, the rest work that a slower
# machine stretches. 180 s is five times the longest: room for a machine
# four to five times slower (a load of 50 on 15 cores) before a sound guest
# is ended, while a stuck one is ended within three minutes. Each boot's
# line says its longest quiet stretch.
quiet_bound=${MONITORS_KERNEL_QUIET:-180}

# Whether the process $1 runs (a child that ended but was not waited for
# does not).
running() {
    local state
    state=$(ps -o stat= -p "$1" 2>/dev/null) && [[ $state != Z* ]]
}

# Milliseconds since the epoch.
now_ms() {
    local micro=${EPOCHREALTIME//[!0-9]/}
    echo $((micro / 1000))
}

# Watches the process $1, whose console goes to the file $2, until it ends;
# ends it (TERM, then KILL 10 s later) once the file has not grown for $3
# milliseconds, or once it has run $4 milliseconds in all. Sets watched to
# "ended" (it ended by itself), "quiet" or "cap" (this ended it, for that
# reason), watched_for to the seconds it ran and quiet_most to the longest
# stretch without output, in seconds. Looks every $watch_every seconds
# (default 1).
watch_console() {
    local pid=$1 log=$2 quiet=$3 cap=$4 started now size last=-1 changed most=0 _
    started=$(now_ms)
    changed=$started watched=ended
    while running "$pid"; do
        now=$(now_ms)
        size=$(stat -c %s "$log" 2>/dev/null || echo 0)
        if [[ $size != "$last" ]]; then
            last=$size changed=$now
        fi
        ((now - changed > most)) && most=$((now - changed))
        if ((now - changed >= quiet)); then
            watched=quiet
            break
        fi
        if ((now - started >= cap)); then
            watched=cap
            break
        fi
        sleep "${watch_every:-1}"
    done
    if [[ $watched != ended ]]; then
        kill -TERM "$pid" 2>/dev/null
        for _ in {1..100}; do
            running "$pid" || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null
    fi
    wait "$pid" 2>/dev/null
    watched_for=$((($(now_ms) - started) / 1000)) quiet_most=$((most / 1000))
}

# Boots $arch's kernel once: "boot_guest WHAT LOG CAP MEMORY INITRAMFS APPEND
# [QEMU ARGUMENTS...]". WHAT names the boot in the lane's messages; the
# kernel's command line is the serial console, panic=-1 (a panic restarts
# the machine, which -no-reboot turns into QEMU's end) and quiet, then
# APPEND. The guest powers itself off; one whose console shows nothing new
# for $quiet_bound seconds is ended as stuck, and one still running after
# CAP seconds in all (a bound on a guest that never stops printing) is ended
# too. Sets boot_end ("ended", "quiet" or "cap", as watch_console) and
# boot_for (its seconds), which boot_finished reads. The console goes to
# LOG, and as text to LOG.txt; the check lines of LOG.txt are added to the
# file $ran.
boot_guest() {
    local what=$1 log=$2 cap=$3 memory=$4 initramfs=$5 append=$6 qemu console
    shift 6
    case $arch in
    amd64) qemu=(qemu-system-x86_64 -accel tcg -cpu max -M q35) console=ttyS0 ;;
    # The emulator's own pointer authentication: the architected one, which
    # -cpu max has, costs TCG most of its speed.
    arm64) qemu=(qemu-system-aarch64 -accel tcg -M virt -cpu "max,pauth-impdef=on") console=ttyAMA0 ;;
    armhf) qemu=(qemu-system-arm -accel tcg -M "virt,highmem=off" -cpu cortex-a15) console=ttyAMA0 ;;
    esac
    say "$what: booting $kversion under ${qemu[0]} (TCG), ended when its console is quiet for $quiet_bound s or at $cap s"
    "${qemu[@]}" -smp 2 -m "$memory" -nographic -no-reboot -nic none \
        -kernel "$kernel" -initrd "$initramfs" "$@" \
        -append "console=$console panic=-1 quiet loglevel=3${append:+ $append}" </dev/null >"$log" 2>&1 &
    watch_console $! "$log" $((quiet_bound * 1000)) $((cap * 1000))
    boot_end=$watched boot_for=$watched_for
    console_text "$log" >"$log.txt"
    case $boot_end in
    ended) say "$what ended after $boot_for s (at most $quiet_most s without output); console in $log.txt" ;;
    quiet) say "$what printed nothing for $quiet_bound s: ended after $boot_for s; console in $log.txt" ;;
    cap) say "$what still ran at $cap s: ended; console in $log.txt" ;;
    esac
    grep -E '^(ok|not ok) ' "$log.txt" >>"$ran" || true
}

# The check line "NAME" ($1) of the boot that boot_guest ran last: it passes
# when the guest ended by itself (powered off, or rebooted) and its console
# (the text file $3) has a line that starts with ENDING ($2), the last line
# its checks print. A boot ended for its silence or at its cap, or one that
# ended before its checks did, fails saying so, and returns 1: it is never
# taken as done.
boot_finished() {
    local name=$1 ending=$2 console=$3
    case $boot_end in
    quiet)
        echo "not ok - $name: its console showed nothing new for $quiet_bound s, and it was ended after $boot_for s, before '$ending'"
        return 1
        ;;
    cap)
        echo "not ok - $name: it still ran after $boot_for s, the bound on its life, and was ended before it finished"
        return 1
        ;;
    esac
    if grep -q "^$ending" "$console" 2>/dev/null; then
        echo "ok - $name"
    else
        echo "not ok - $name: it ended after $boot_for s without '$ending'"
        return 1
    fi
}

# The boots of one disk, one after another: "disk_boots N BOOT" calls the
# function BOOT with each boot's number, 1 to N, which boots the guest
# (boot_guest) and sets boot_console to the text of its console; after each
# boot the check "boot I of N finished" (boot_finished: the last line of the
# guest's checks is "lane: rebooting" for every boot but the last, "lane:
# checks end" for the last) goes to the file $ran. A boot that did not
# finish is the last: the next would find the disk as the unfinished one
# left it and do that one's part again (the install, above all), so it is
# never started, and the lane says so; the checks of the boots not started
# fail as not run. Returns 1 when a boot did not finish.
disk_boots() {
    local boots=$1 boot_function=$2 boot ending
    for ((boot = 1; boot <= boots; boot++)); do
        "$boot_function" "$boot"
        ending="lane: rebooting"
        ((boot == boots)) && ending="lane: checks end"
        if ! boot_finished "boot $boot of $boots finished" "$ending" "$boot_console" >>"$ran"; then
            ((boot == boots)) ||
                say "boot $boot of $boots did not finish: boot $((boot + 1)) is not started, so that nothing of boot $boot is run again on its disk"
            return 1
        fi
    done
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
