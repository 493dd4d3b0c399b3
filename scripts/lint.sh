#!/usr/bin/env bash
# Formatting and shell checks; fails on the first finding.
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
# The guides' table of the kernels the lane runs is its list's.
kernel/kernel-table.sh --check
echo "lint: ${#sources[@]} C++ files formatted, ${#scripts[@]} shell scripts clean"
