#!/usr/bin/env bash
# Formatting, shell, docs and clang-tidy checks; fails on the first finding.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t sources < <(git ls-files '*.cpp' '*.hpp')
clang-format --dry-run -Werror "${sources[@]}"
# Every shell script of the tree: the *.sh files, and every other file whose
# first line names a POSIX shell or bash.
scripts=()
while IFS= read -r file; do
    if [[ $file == *.sh ]] ||
        head -n 1 "$file" 2>/dev/null | grep -qE '^#! ?(/usr/bin/env )?(/bin/)?(ba)?sh( |$)'; then
        scripts+=("$file")
    fi
done < <(git ls-files)
shellcheck -x "${scripts[@]}"
# The docs' lists of the tables' rows are the tables' own.
scripts/doc-rows.sh --check
# clang-tidy's checks (.clang-tidy, which says why any is left out) over
# every file the build compiles, from a configure of its own (build-tidy/,
# only its compile_commands.json).
cmake --preset ci -B build-tidy >/dev/null
run-clang-tidy -quiet -p build-tidy -j "$(nproc)" >build-tidy/clang-tidy.log 2>&1 || {
    grep -E '(warning|error):' build-tidy/clang-tidy.log >&2 || cat build-tidy/clang-tidy.log >&2
    echo "lint: clang-tidy has findings (all of them in build-tidy/clang-tidy.log)" >&2
    exit 1
}
# Every link between the documents leads to a file of the tree, and its
# anchor to a heading there.
scripts/check-links.sh
# The guides' table of the kernels the lane runs is its list's.
kernel/kernel-table.sh --check
tidied=$(grep -c '"file"' build-tidy/compile_commands.json)
echo "lint: ${#sources[@]} C++ files formatted, ${#scripts[@]} shell scripts clean, $tidied files clang-tidy clean"
