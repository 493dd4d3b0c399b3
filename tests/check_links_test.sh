#!/usr/bin/env bash
# scripts/check-links.sh on documents of the test's own: it finds each
# broken link (a file that is not there, an anchor no heading has), takes
# the anchors GitHub makes of headings, repeats and code included, and
# leaves links to the web and links inside code alone.
set -uo pipefail
repo=${1:?usage: check_links_test.sh REPOSITORY}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/docs/sub"
cat >"$scratch/docs/a.md" <<'DOC'
# The `voltprobe` guide, in short!

## Setting up

## Setting up

Good: [b](sub/b.md), [its part](sub/b.md#on-debians-own-kernel),
[the second](#setting-up-1), [here](#the-voltprobe-guide-in-short), [a folder](sub/),
[the web](https://example.org/#nowhere), `[code](#not-checked)`.

```sh
[fenced](#not-checked-either)
```

Broken: [gone](sub/gone.md), [no part](sub/b.md#setting-up), [no third](#setting-up-2).

[ref]: sub/b.md#no-such-heading
DOC
printf "# On Debian's own kernel\n" >"$scratch/docs/sub/b.md"

out=$(cd "$scratch" && bash "$repo/scripts/check-links.sh" docs/a.md docs/sub/b.md 2>&1)
status=$?
expected="docs/a.md:15: sub/gone.md: no docs/sub/gone.md
docs/a.md:15: sub/b.md#setting-up: no heading of docs/sub/b.md has the anchor #setting-up
docs/a.md:15: #setting-up-2: no heading of docs/a.md has the anchor #setting-up-2
docs/a.md:17: sub/b.md#no-such-heading: no heading of docs/sub/b.md has the anchor #no-such-heading
check-links: 4 broken link(s) between the documents"
failed=0
if [[ $status -eq 0 ]]; then
    echo "not ok - broken links fail the check"
    failed=1
fi
if [[ $out != "$expected" ]]; then
    printf 'not ok - each broken link named, and only those; saw:\n%s\n' "$out"
    failed=1
fi
sed -i '/^Broken:/d; /^\[ref\]:/d' "$scratch/docs/a.md"
if ! out=$(cd "$scratch" && bash "$repo/scripts/check-links.sh" docs/a.md docs/sub/b.md 2>&1); then
    printf 'not ok - links that lead somewhere pass; saw:\n%s\n' "$out"
    failed=1
fi
[[ $failed -eq 0 ]] && echo "ok - check-links"
exit "$failed"
