#!/usr/bin/env bash
# The monitors side by side with a minimal C loop, Python and shell (the
# sampler) and with a watcher that blocks in poll and a Python one (the
# button), on the virtual board: a table and a plot in bench/results/.
set -euo pipefail
# shellcheck source=scripts/common.sh
source "$(dirname "$0")/common.sh"

usage() {
    cat <<'USAGE'
usage: scripts/bench.sh [--quick]

Builds the optimised programs and measures them side by side, in one run, in
alternating rounds: writes bench/results/bench.md (the table), bench.png (the
plot) and the raw figures as CSV. --quick takes a few seconds instead of about
two minutes, with too few samples to quote.
USAGE
}

quick=()
case ${1:-} in
-h | --help)
    usage
    exit 0
    ;;
--quick) quick=(--quick) ;;
'') ;;
*) usage_error "unknown argument '$1'" ;;
esac
[[ $# -le 1 ]] || usage_error "one argument at most"

install_packages build bench
build_preset default side_by_side vboard_sleep_shim >/dev/null
results=$repo_root/bench/results
mkdir -p "$results"
"$repo_root/build/bench/side_by_side" "$results" "${quick[@]}"
# Debian's interpreter, which has the plotting package.
/usr/bin/python3 "$repo_root/bench/plot.py" "$results"
{
    echo
    echo "Measured $(date -u +%Y-%m-%d) on $(nproc) cores of $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), kernel $(uname -r), with \`scripts/bench.sh${quick[*]:+ ${quick[*]}}\`."
} >>"$results/bench.md"
echo "bench: $results/bench.md and $results/bench.png"
