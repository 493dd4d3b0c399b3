#!/usr/bin/env bash
# Builds the Debian package for one architecture and checks it with lintian.
# Standard output carries the package's path and nothing else, so that
# deb=$(scripts/package.sh armhf) takes the path or fails: every other line,
# the build's, apt's and lintian's included, goes to standard error.
set -euo pipefail
# shellcheck source=scripts/common.sh
source "$(dirname "$0")/common.sh"
exec {path_out}>&1 1>&2

usage() {
    cat <<'USAGE'
usage: scripts/package.sh [--without-manual-pages] [--without-lintian] [ARCH]

Builds the sysfs-monitors Debian package for ARCH and runs lintian on it, and
prints the package's path, alone, on standard output.

  amd64  this machine's build (the default), into build/
  armhf  cross-built for 32-bit ARM boards, into build-arm/
  arm64  cross-built for 64-bit ARM boards, into build-arm64/

Without scdoc or lintian the build fails, unless asked for without them:
  --without-manual-pages  a package without manual pages (scdoc is not needed)
  --without-lintian       a package lintian has not checked
USAGE
}

without=()
arch=
while [[ $# -gt 0 ]]; do
    case $1 in
    -h | --help)
        usage >&"$path_out"
        exit 0
        ;;
    --without-manual-pages) without+=(scdoc) ;;
    --without-lintian) without+=(lintian) ;;
    -*) usage_error "unknown option '$1'" ;;
    *)
        [[ -z $arch ]] || usage_error "one architecture at most"
        arch=$1
        ;;
    esac
    shift
done
arch=${arch:-amd64}
case $arch in
amd64) preset=default groups=(build deploy) dir=build ;;
armhf) preset=arm groups=(build arm deploy) dir=build-arm ;;
arm64) preset=arm64 groups=(build arm deploy) dir=build-arm64 ;;
*) usage_error "unknown architecture '$arch'" ;;
esac

# The packages to install are those of the groups, less the tools the build
# was asked for without.
eval "groups_$(declare -f packages_for)"
packages_for() {
    local package
    for package in $(groups_packages_for "$1"); do
        [[ " ${without[*]} " == *" $package "* ]] || echo "$package"
    done
}
install_packages "${groups[@]}" || {
    echo "package.sh: the packages the build needs are missing (above); install them, or build without scdoc or lintian (--help)" >&2
    exit 1
}
manual_pages=ON
[[ " ${without[*]} " == *" scdoc "* ]] && manual_pages=OFF
if [[ $manual_pages == ON ]] && ! command -v scdoc >/dev/null; then
    echo "package.sh: scdoc is not installed (Debian: scdoc): install it, or build a package without manual pages (--without-manual-pages)" >&2
    exit 1
fi
check=yes
[[ " ${without[*]} " == *" lintian "* ]] && check=no
if [[ $check == yes ]] && ! command -v lintian >/dev/null; then
    echo "package.sh: lintian is not installed (Debian: lintian): install it, or build a package lintian has not checked (--without-lintian)" >&2
    exit 1
fi

# The build's output is kept, and shown when it fails. The configure step
# says whether the build makes the manual pages (its folder's cache keeps
# the answer for build_preset's own configure step after it).
log=$(mktemp)
trap 'rm -f "$log"' EXIT
build_dir=$repo_root/$dir
mkdir -p "$build_dir"
if ! (cd "$repo_root" && flock "$build_dir/.build-lock" \
    cmake --preset "$preset" -DMONITORS_WITH_MANUAL_PAGES=$manual_pages) >"$log" 2>&1 ||
    ! build_preset "$preset" package >>"$log" 2>&1; then
    cat "$log" >&2
    echo "package.sh: the $preset build failed (its output is above)" >&2
    exit 1
fi
deb=$(ls "$build_dir"/sysfs-monitors_*_"$arch".deb)

# The C library the binaries need is no newer than the one the package
# depends on (a cross build's versions are not from dpkg-shlibdeps).
unpacked=$(mktemp -d)
trap 'rm -f "$log"; rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
needed=$(readelf --version-info "$unpacked"/usr/bin/voltprobe "$unpacked"/usr/bin/presswatch |
    sed -n 's/.*Name: GLIBC_\([0-9.]*\).*/\1/p' | sort -V | tail -1)
declared=$(dpkg-deb -f "$deb" Depends | sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p')
if [[ -z $declared ]] || [[ $(printf '%s\n%s\n' "$needed" "$declared" | sort -V | tail -1) != "$declared" ]]; then
    echo "package.sh: the programs need GLIBC_$needed, the package depends on libc6 (>= ${declared:-?})" >&2
    exit 1
fi
# Errors and warnings fail the build; informational tags are shown.
if [[ $check == yes ]]; then
    lintian --fail-on error,warning --display-info "$deb" || {
        echo "package.sh: lintian found errors or warnings in $deb (above)" >&2
        exit 1
    }
fi
skipped=()
[[ $manual_pages == OFF ]] && skipped+=("no manual pages (--without-manual-pages)")
[[ $check == no ]] && skipped+=("not checked by lintian (--without-lintian)")
if [[ ${#skipped[@]} -gt 0 ]]; then
    joined=$(printf '%s, ' "${skipped[@]}")
    echo "package.sh: $deb, as asked: ${joined%, }" >&2
fi
echo "$deb" >&"$path_out"
