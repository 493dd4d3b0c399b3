#!/usr/bin/env bash
# The table of what the real-kernel lane runs, made from its list of kernels
# (kernel/kernels.txt), for the guides that show it: printed, written into
# them, or held against them.
set -euo pipefail
# shellcheck source=scripts/common.sh
source "$(dirname "$0")/../scripts/common.sh"
# shellcheck source=kernel/kernels.sh
source "$repo_root/kernel/kernels.sh"

usage() {
    cat <<'USAGE'
usage: kernel/kernel-table.sh [--write | --check]

Prints the table of what the real-kernel lane runs, one row a release and
CPU: the release, its kernel, the CPU, the systemd of its root file system
(where a systemd guest runs on that CPU) and the guests, all read from
kernel/kernels.txt. --write puts it into docs/kernel-lane.md and
docs/deploy.md, between their lines "<!-- kernel table -->" and
"<!-- end of the kernel table -->"; --check exits 1, naming the guide, when
a guide's table is not the one printed.
USAGE
}
mode=print
case ${1:-} in
-h | --help)
    usage
    exit 0
    ;;
--write) mode="write" ;;
--check) mode="check" ;;
'') ;;
*) usage_error "takes --write or --check, not '$1'" ;;
esac
[[ $# -le 1 ]] || usage_error "one option at most"

table() {
    echo "| Release | Kernel | CPU | systemd | Guests |"
    echo "|---|---|---|---|---|"
    local release cpu
    while read -r release; do
        for cpu in amd64 arm64 armhf; do
            kernel_guests "$release" | awk -v release="$release" -v cpu="$cpu" \
                -v kernel="$(kernel_field "$release" 2)" -v systemd="$(kernel_field "$release" 3)" '
                $2 == cpu { guests = guests (guests == "" ? "" : ", ") $1; if ($1 != "busybox") units = 1 }
                END {
                    if (guests != "")
                        printf "| %s | %s | %s | %s | %s |\n", release, kernel, cpu, units ? systemd : "-", guests
                }'
        done
    done < <(kernel_releases)
}

guides=(docs/kernel-lane.md docs/deploy.md)
# The guide $1 with the table between its markers in place of what stands
# there.
with_table() {
    awk -v table="$(table)" '
        $0 == "<!-- kernel table -->" { print; print table; skip = 1; found = 1; next }
        $0 == "<!-- end of the kernel table -->" { skip = 0 }
        !skip { print }
        END { exit !found }' "$1"
}

status=0
case $mode in
print) table ;;
write)
    for guide in "${guides[@]}"; do
        with_table "$repo_root/$guide" >"$repo_root/$guide.new" || {
            rm -f "$repo_root/$guide.new"
            echo "kernel-table.sh: $guide has no line '<!-- kernel table -->'" >&2
            exit 1
        }
        mv "$repo_root/$guide.new" "$repo_root/$guide"
    done
    ;;
check)
    for guide in "${guides[@]}"; do
        if ! with_table "$repo_root/$guide" | cmp -s - "$repo_root/$guide"; then
            echo "kernel-table.sh: the kernel table of $guide is not kernel/kernels.txt's: run kernel/kernel-table.sh --write" >&2
            status=1
        fi
    done
    ;;
esac
exit "$status"
