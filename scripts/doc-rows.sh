#!/usr/bin/env bash
# Writes the lists of the tables' rows into the docs, where a doc marks one:
# the lines between `<!-- rows conformance/FILE -->` and `<!-- end rows -->`
# become one line a row, its number and name, linked to the row. The rows
# are the rules; the docs name them rather than say them again.
set -euo pipefail
# shellcheck source=scripts/common.sh
source "$(dirname "$0")/common.sh"

usage() {
    cat <<'USAGE'
usage: scripts/doc-rows.sh [--check]

Writes each marked list of rows in docs/*.md from the tables in
conformance/. With --check it writes nothing and fails, naming the doc,
where a list is not what the tables give (run it without --check).
USAGE
}

check=false
case ${1:-} in
'') ;;
--check) check=true ;;
-h | --help)
    usage
    exit 0
    ;;
*) usage_error "unknown argument '$1'" ;;
esac
[[ $# -le 1 ]] || usage_error "one argument at most"
cd "$repo_root"

# The list of FILE's rows, as a doc in docs/ links to them: a row is a line
# that is neither a comment nor empty, its name what comes before ' | '.
rows_of() {
    local file=$1
    [[ -f $file ]] || {
        echo "doc-rows: no table $file" >&2
        return 1
    }
    awk -v file="$file" '
        /^[[:space:]]*(#|$)/ { next }
        { name = $0; sub(/ \| .*/, "", name); ++row
          printf "%d. [%s](../%s#L%d)\n", row, name, file, NR }' "$file"
}

# The doc with each marked list written anew.
written() {
    local doc=$1 line table=""
    while IFS= read -r line || [[ -n $line ]]; do
        if [[ -n $table ]]; then
            [[ $line == '<!-- end rows -->' ]] || continue
            rows_of "$table"
            table=""
        elif [[ $line =~ ^'<!-- rows '([^ ]+)' -->'$ ]]; then
            printf '%s\n' "$line"
            table=${BASH_REMATCH[1]}
            continue
        fi
        printf '%s\n' "$line"
    done <"$doc"
    [[ -z $table ]] || {
        echo "doc-rows: $doc: a list of $table with no '<!-- end rows -->'" >&2
        return 1
    }
}

status=0
for doc in docs/*.md; do
    grep -q '^<!-- rows ' "$doc" || continue
    fresh=$(written "$doc")
    if [[ $fresh == "$(cat "$doc")" ]]; then
        continue
    fi
    if $check; then
        echo "doc-rows: $doc lists rows other than the tables hold: run scripts/doc-rows.sh" >&2
        status=1
    else
        printf '%s\n' "$fresh" >"$doc"
        echo "doc-rows: wrote $doc"
    fi
done
exit "$status"
