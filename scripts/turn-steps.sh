#!/usr/bin/env bash
# Turns the answer of each step of the conformance tables that expects one,
# one step at a time, and runs its row alone on a virtual board of its own:
# a row that still passes has a step whose answer the client does not check.
set -euo pipefail
# shellcheck source=scripts/common.sh
source "$(dirname "$0")/common.sh"

usage() {
    cat <<'USAGE'
usage: scripts/turn-steps.sh [BUILD_DIR]

For every step of conformance/gpio_rows.txt and conformance/adc_rows.txt
that expects an answer (a write's result, a read's text or errno, a wait's
report or time-out, whether a file exists, an open's errno), writes the row
with that answer turned (ok and an errno swapped, a text changed, pri and
none swapped, yes and no swapped) and runs it alone with the client of
BUILD_DIR (default build/) on a board of its own (vboard run), several
boards side by side. Prints each turned step whose row still passed, then
"N steps turned, N unchecked". The converter's rows that need a failing
converter or a sweep are left out: vboard set cannot play those.

Exit status: 0 when every turned step failed its row, 1 when one did not,
2 on bad usage.
USAGE
}

case ${1:-} in
-h | --help)
    usage
    exit 0
    ;;
esac
[[ $# -le 1 ]] || usage_error "one build folder at most"
[[ -d ${1:-$repo_root/build} ]] || usage_error "no build folder ${1:-$repo_root/build}"
build=$(cd "${1:-$repo_root/build}" && pwd)
for program in vboard/vboard conformance/gpio_conformance conformance/adc_conformance; do
    [[ -x $build/$program ]] || usage_error "no $build/$program: build it first"
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# shellcheck disable=SC2016 # the converter's setter expands its own argument
printf '#!/bin/sh\nexec vboard set adc "$1"\n' >"$scratch/control"
chmod 755 "$scratch/control"

# One line a turned step: TABLE, where, and the turned row.
turn() {
    awk -v kind="$1" '
        function error(w) { return w ~ /^E[A-Z]/ }
        function turned(w, n) {
            v = w[1]
            if (kind == "adc") {
                if (v == "fresh") return v " " (error(w[2]) ? "0" : w[2] "1")
                if (v == "read") return v " " w[2] " " (error(w[3]) ? "0" : w[3] "1")
                if (v == "write") return v " " w[2] " " (error(w[3]) ? "ok" : "EINVAL")
                if (v == "exists") return v " " (w[2] == "yes" ? "no" : "yes")
                if (v == "open") return n > 2 ? v " " w[2] : v " " w[2] " ENOENT"
                return ""
            }
            if (v == "write") return v " " w[2] " " w[3] " " (w[4] == "ok" ? "EINVAL" : "ok")
            if (v == "expect" || v == "bytes") return v " " w[2] " " w[3] "x"
            if (v == "exists") return v " " w[2] " " (w[3] == "yes" ? "no" : "yes")
            if (v == "open") {
                if (error(w[n])) { out = v; for (k = 2; k < n; k++) out = out " " w[k]; return out }
                out = v; for (k = 2; k <= n; k++) out = out " " w[k]; return out " ENOENT"
            }
            if (v == "wait") {
                out = v " " w[2] " " (w[3] == "pri" ? "none" : "pri")
                for (k = 4; k <= n; k++) out = out " " w[k]
                return out
            }
            if (v == "read") return v " " w[2] " " (error(w[3]) ? "0" : w[3] "x")
            if (v == "pread") {
                # Every byte x, and on past the offset: whatever the count,
                # the first byte read differs.
                t = w[4]; gsub(/./, "x", t)
                while (length(t) <= w[3]) t = t "x"
                return v " " w[2] " " w[3] " " t (n > 4 ? " " w[5] : "")
            }
            return ""
        }
        { line = $0; gsub(/^[ \t]+|[ \t]+$/, "", line) }
        line == "" || substr(line, 1, 1) == "#" { next }
        {
            row++
            name = substr(line, 1, index(line, "|") - 1)
            if (kind == "adc" && line ~ /failing|tight|listing/) next
            count = split(substr(line, index(line, "|") + 1), steps, ";")
            for (i = 1; i <= count; i++) {
                step = steps[i]
                gsub(/^[ \t]+|[ \t]+$/, "", step)
                n = split(step, w, /[ \t]+/)
                t = turned(w, n)
                if (t == "") continue
                out = name "|"
                for (j = 1; j <= count; j++) {
                    s = steps[j]
                    gsub(/^[ \t]+|[ \t]+$/, "", s)
                    out = out (j > 1 ? "; " : " ") (j == i ? t : s)
                }
                printf "%s\trow %d step %d %s turned to %s\t%s\n", kind, row, i, step, t, out
            }
        }' "$2"
}

# Runs one turned row; prints it when it passed.
try_one() {
    local kind=$1 where=$2 row=$3 file
    file=$(mktemp "$scratch/row.XXXXXX")
    printf '%s\n' "$row" >"$file"
    local client=("$build/conformance/gpio_conformance" --pin /sys/bus/.vboard/pin "$file")
    [[ $kind == adc ]] && client=("$build/conformance/adc_conformance" --set-converter "$scratch/control" "$file")
    if PATH="$build/vboard:$PATH" "$build/vboard/vboard" run --adc absent --button unexported -- \
        "${client[@]}" >/dev/null 2>&1; then
        echo "unchecked: $kind $where"
    fi
}
export -f try_one
export build scratch

{
    turn gpio "$repo_root/conformance/gpio_rows.txt"
    turn adc "$repo_root/conformance/adc_rows.txt"
} >"$scratch/turned"
total=$(wc -l <"$scratch/turned")
jobs=$(($(nproc) > 8 ? 8 : $(nproc)))
# shellcheck disable=SC2016 # the inner shell expands them
tr '\t' '\n' <"$scratch/turned" | xargs -d '\n' -n 3 -P "$jobs" bash -c 'try_one "$@"' try_one \
    >"$scratch/unchecked"
sort "$scratch/unchecked"
unchecked=$(wc -l <"$scratch/unchecked")
echo "$total steps turned, $unchecked unchecked"
[[ $unchecked -eq 0 ]]
