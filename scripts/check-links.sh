#!/usr/bin/env bash
# Every link between the tree's Markdown documents leads somewhere: the file
# or folder it names is in the tree, and the heading its anchor names is in
# that document, as GitHub makes an anchor of a heading (lower case, its
# punctuation dropped, blanks as hyphens, -1, -2 after a repeat), or a
# line #LN of another file is there. Links to
# the web and links inside code are left alone. Takes the documents to
# check, or checks every *.md the repository tracks; prints each broken link as
# FILE:LINE: TARGET: why, and fails when there is one.
set -euo pipefail
usage() { echo "usage: scripts/check-links.sh [FILE.md...]"; }
case ${1:-} in
-h | --help)
    usage
    exit 0
    ;;
esac
if [[ $# -gt 0 ]]; then
    docs=("$@")
else
    cd "$(dirname "$0")/.."
    mapfile -t docs < <(git ls-files '*.md')
fi

# The links of a document, outside fenced code blocks and code spans, each
# as LINE<tab>TARGET: inline ones, [text](target "title"), and reference
# definitions, [name]: target.
links() {
    awk '
        /^[[:space:]]*(```|~~~)/ { fenced = !fenced; next }
        fenced { next }
        {
            line = $0
            gsub(/`[^`]*`/, "", line)
            if (match(line, /^ *\[[^]]+\]:[[:space:]]+[^[:space:]]+/)) {
                target = substr(line, RSTART, RLENGTH)
                sub(/^[^]]*\]:[[:space:]]+/, "", target)
                print NR "\t" target
            }
            while (match(line, /\]\([^)[:space:]]+/)) {
                print NR "\t" substr(line, RSTART + 2, RLENGTH - 2)
                line = substr(line, RSTART + RLENGTH)
            }
        }
    ' "$1"
}

# The anchors of a document's headings, one a line.
anchors() {
    awk '
        /^[[:space:]]*(```|~~~)/ { fenced = !fenced; next }
        fenced || !/^#+[[:space:]]/ || /^#######/ { next }
        {
            text = tolower($0)
            sub(/^#+[[:space:]]+/, "", text)
            sub(/[[:space:]#]*$/, "", text)
            gsub(/[^a-z0-9 _-]/, "", text)
            gsub(/ /, "-", text)
            n = seen[text]++
            print (n ? text "-" n : text)
        }
    ' "$1"
}

broken=0
declare -A known
for doc in "${docs[@]}"; do
    dir=$(dirname "$doc")
    while IFS=$'\t' read -r number target; do
        [[ $target =~ ^[a-zA-Z][a-zA-Z0-9+.-]*: ]] && continue
        path=${target%%#*}
        anchor=
        [[ $target == *"#"* ]] && anchor=${target#*#}
        file=$doc
        if [[ -n $path ]]; then
            file=$(realpath -m --relative-to=. "$dir/$path")
            if [[ ! -e $file ]]; then
                echo "$doc:$number: $target: no $file"
                broken=$((broken + 1))
                continue
            fi
        fi
        [[ -n $anchor ]] || continue
        # A line of a file that is not a document, as #L12 (GitHub's
        # anchor): the file holds that many lines.
        if [[ $file != *.md && $anchor =~ ^L([0-9]+)$ ]]; then
            if [[ ${BASH_REMATCH[1]} -lt 1 || $(wc -l <"$file") -lt ${BASH_REMATCH[1]} ]]; then
                echo "$doc:$number: $target: $file has no line ${BASH_REMATCH[1]}"
                broken=$((broken + 1))
            fi
            continue
        fi
        if [[ $file == *.md && -z ${known[$file]+set} ]]; then
            known[$file]=$'\n'$(anchors "$file")$'\n'
        fi
        if [[ $file != *.md || ${known[$file]} != *$'\n'"$anchor"$'\n'* ]]; then
            echo "$doc:$number: $target: no heading of $file has the anchor #$anchor"
            broken=$((broken + 1))
        fi
    done < <(links "$doc")
done
if [[ $broken -gt 0 ]]; then
    echo "check-links: $broken broken link(s) between the documents" >&2
    exit 1
fi
echo "check-links: the links of ${#docs[@]} documents lead where they say"
