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
    lint) echo clang-format clang-tidy shellcheck git ;;
    # libFuzzer and the sanitizers' runtime of clang (the fuzz preset).
    fuzz) echo clang libclang-rt-14-dev ;;
    arm) echo g++-arm-linux-gnueabihf g++-aarch64-linux-gnu qemu-user ;;
    bench) echo python3 python3-matplotlib strace ;;
    deploy) echo scdoc man-db groff-base lintian systemd file procps ;;
    # The real-kernel lane: the emulators, the tools that unpack Debian's
    # kernels and build their modules (gcc-12 for bookworm's; mmdebstrap
    # makes the newer releases' build roots, and with arch-test the ARM
    # guests' root file systems), and the archive's keys of every release.
    kernel) echo qemu-system-x86 qemu-system-arm cpio gzip xz-utils make gcc-12 libelf1 g++-aarch64-linux-gnu kmod mmdebstrap arch-test debian-archive-keyring e2fsprogs util-linux perl ;;
    *)
        echo "packages_for: unknown group $1" >&2
        return 1
        ;;
    esac
}

# The suites CI runs one after another on the desk (.ci/run's suites stage),
# presets of scripts/test.sh.
desk_presets() {
    echo ci arm arm64 tsan dev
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

# The tests that ctest's output (the file given) lists under "The following
# tests did not run:", one a line: the test's name, a tab, and why (Skipped,
# by GoogleTest's marker or a SKIP_RETURN_CODE alike; Disabled). A test that
# could not be started ("Not Run", a missing program or a failed fixture) is
# listed among the failed ones, and is no skip.
tests_not_run() {
    sed -nE '/^The following tests did not run:/,/^$/ s/^[[:space:]]*[0-9]+ - (.*) \((Skipped|Disabled)\)$/\1\t\2/p' "$1"
}

# Lists the tests that ctest's output (the file given) names as not run,
# skipped by GoogleTest's marker or by a SKIP_RETURN_CODE alike, or
# disabled, each with the reason it printed, read from the run's
# LastTest.log in the build folder: GoogleTest's message after "Skipped",
# else a shell test's line that starts with "skipped:", else its last line.
report_skips() {
    local output=$1 log=$2/Testing/Temporary/LastTest.log
    local names
    names=$(tests_not_run "$output" | cut -f1)
    [[ -n $names ]] || return 0
    [[ -f $log ]] || log=/dev/null
    local skipped
    # The names through the environment: awk's -v would read their
    # backslashes as escapes.
    skipped=$(names=$names awk '
        BEGIN { n = split(ENVIRON["names"], list, "\n"); for (i = 1; i <= n; i++) wanted[list[i]] = 1 }
        function keep() {
            if (name == "" || !(name in wanted) || (name in why)) return
            why[name] = gtest != "" ? gtest : (marked != "" ? marked : last)
        }
        /^[0-9]+\/[0-9]+ Test: / {
            keep()
            name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name)
            gtest = marked = last = ""; reading = output = 0; next
        }
        /^<end of output>$/ { keep(); output = 0; name = ""; next }
        /^Output:$/ { output = 1; next }
        !output || /^-+$/ { next }
        / Skipped$/ { reading = 1; next }
        reading && /^\[  SKIPPED \]/ { reading = 0; next }
        reading && NF { gtest = gtest (gtest == "" ? "" : " ") $0; next }
        tolower($0) ~ /^skipped: / { marked = substr($0, 10); next }
        NF { last = $0 }
        END {
            keep()
            for (i = 1; i <= n; i++)
                print list[i] ": " (list[i] in why && why[list[i]] != "" ? why[list[i]] : "no reason printed")
        }
    ' "$log")
    skipped=$(sort <<<"$skipped")
    printf '\n%d tests skipped, and why:\n' "$(wc -l <<<"$skipped")"
    local line
    while IFS= read -r line; do
        printf '  %s\n' "$line"
    done <<<"$skipped"
}
