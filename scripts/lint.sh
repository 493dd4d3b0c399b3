#!/usr/bin/env bash
# Formatting and shell checks; fails on the first finding.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t sources < <(git ls-files '*.cpp' '*.hpp')
clang-format --dry-run -Werror "${sources[@]}"
mapfile -t scripts < <(git ls-files '*.sh' .ci/run deploy/monitors-board 'deploy/debian/post*' deploy/debian/prerm kernel/guest/init)
shellcheck -x "${scripts[@]}"
echo "lint: ${#sources[@]} C++ files formatted, ${#scripts[@]} shell scripts clean"
