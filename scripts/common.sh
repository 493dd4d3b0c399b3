# shellcheck shell=bash
# Shared by the scripts beside it and by .ci/run: the one place that knows
# which Debian packages each job needs and installs them, and that builds a
# preset. Every function works from the repository root, wherever the
# script was started.

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# What every script does with its arguments: --help shows its usage (the
# script's usage function, or the text given) on standard output and ends
# with 0; a mistake says what was wrong and shows the usage on standard error,
# ending with 2.
usage_error() {
    echo "$(basename "$0"): $1" >&2
    usage >&2
    exit 2
}

# For a script that takes no arguments, whose usage is one line.
no_arguments() {
    local text=$1
    shift
    usage() { echo "$text"; }
    [[ $# -eq 0 ]] && return 0
    if [[ $1 == -h || $1 == --help ]]; then
        usage
        exit 0
    fi
    usage_error "takes no arguments"
}

# The Debian packages each group of jobs needs.
packages_for() {
    case $1 in
    # The virtual board serves its GPIO line through FUSE (libfuse3-dev).
    build) echo cmake ninja-build g++ libfuse3-dev pkg-config ;;
    # The fleet's terminator test runs HAProxy before two receivers.
    test) echo libgtest-dev binutils strace tmux man-db groff-base openssl haproxy systemd-journal-remote python3 curl ;;
    lint) echo clang-format shellcheck git ;;
    # libFuzzer and the sanitizers' runtime of clang (the fuzz preset).
    fuzz) echo clang libclang-rt-14-dev ;;
    arm) echo g++-arm-linux-gnueabihf g++-aarch64-linux-gnu qemu-user ;;
    bench) echo python3 python3-matplotlib strace ;;
    deploy) echo scdoc man-db groff-base lintian systemd file procps ;;
    kernel) echo qemu-system-x86 qemu-system-arm cpio gzip xz-utils make gcc-12 libelf1 g++-aarch64-linux-gnu kmod mmdebstrap e2fsprogs util-linux ;;
    *)
        echo "packages_for: unknown group $1" >&2
        return 1
        ;;
    esac
}

# Installs the packages of the named groups that are missing, as root or
# through sudo.
install_packages() {
    local wanted=() group
    for group in "$@"; do
        # shellcheck disable=SC2207 # package names hold no blanks
        wanted+=($(packages_for "$group")) || return 1
    done
    local missing=() package
    for package in "${wanted[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$package")
    done
    [[ ${#missing[@]} -eq 0 ]] && return 0

    local sudo=()
    if [[ $(id -u) -ne 0 ]]; then
        if ! command -v sudo >/dev/null; then
            echo "missing packages: ${missing[*]}; install them as root with apt-get" >&2
            return 1
        fi
        sudo=(sudo)
    fi
    echo "installing ${missing[*]}"
    "${sudo[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Configures the preset and builds it, or only the named targets. Scripts
# that run side by side (.ci/run's stages) may build one preset at once: a
# configure rewrites the files another's build reads, so each build of a
# folder waits for the one before it, under a lock in the folder.
build_preset() {
    local preset=$1
    shift
    local targets=()
    [[ $# -gt 0 ]] && targets=(--target "$@")
    local dir=$repo_root/build-$preset
    [[ $preset == default ]] && dir=$repo_root/build
    mkdir -p "$dir"
    (
        exec {lock}>"$dir/.build-lock"
        flock "$lock"
        cd "$repo_root" && cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" "${targets[@]}"
    )
}

# Lists the tests of the last ctest run in the build folder that skipped,
# each with the reason it gave.
report_skips() {
    local log=$1/Testing/Temporary/LastTest.log
    [[ -f $log ]] || return 0
    local skipped
    skipped=$(awk '
        /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); name = $0; next }
        / Skipped$/ { reading = 1; reason = ""; next }
        reading && /^\[  SKIPPED \]/ { reading = 0; print name ": " reason; next }
        reading && NF { reason = reason (reason == "" ? "" : " ") $0 }
    ' "$log" | sort)
    [[ -n $skipped ]] || return 0
    printf '\n%d tests skipped, and why:\n' "$(wc -l <<<"$skipped")"
    local line
    while IFS= read -r line; do
        printf '  %s\n' "$line"
    done <<<"$skipped"
}
