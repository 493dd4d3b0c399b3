# shellcheck shell=bash
# Sourced by the kernel lanes: the lane's list of kernels (kernel/kernels.txt),
# one a Debian release, read as the lanes and the docs' table read it.

kernels_file=${repo_root:?}/kernel/kernels.txt

# The releases of the list, in its order.
kernel_releases() { awk '!/^#/ && NF { print $1 }' "$kernels_file"; }

# Field $2 of release $1's line (2 the kernel pinned, 3 its systemd); fails
# for a release the list lacks.
kernel_field() {
    awk -v release="$1" -v field="$2" '!/^#/ && $1 == release { print $field; found = 1 } END { exit !found }' \
        "$kernels_file"
}

# The guests of release $1, "NAME CPU" a line, in the list's order.
kernel_guests() {
    awk -v release="$1" '!/^#/ && $1 == release {
        for (i = 4; i <= NF; i++) {
            split($i, guest, ":")
            n = split(guest[2], cpus, ",")
            for (j = 1; j <= n; j++)
                print guest[1], cpus[j]
        }
    }' "$kernels_file"
}

# The release whose kernel has the version family of the ABI $1 (6.12 for
# 6.12.117+deb13): how KERNEL_ABI alone picks its release.
release_of_abi() {
    local family
    family=$(kernel_family "$1")
    awk -v family="$family" '!/^#/ && NF {
        split($2, v, /[.-]/)
        if (v[1] "." v[2] == family) { print $1; found = 1; exit }
    } END { exit !found }' "$kernels_file"
}

# The version family of an ABI, as its source package names it: 6.1 for
# 6.1.0-59, 7.2 for 7.2.13+deb14.
kernel_family() { sed -E 's/^([0-9]+\.[0-9]+).*/\1/' <<<"$1"; }
