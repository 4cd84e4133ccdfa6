#!/usr/bin/env bash
# Checks that the package is reproducible: clones the repository's current commit into two
# folders of different names, builds the package in each with scripts/package.sh and compares
# the two .deb files byte for byte. Prints where they differ (diffoscope, when installed).
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d "${TMPDIR:-/tmp}/vc-reproducible-XXXXXX")
trap 'rm -rf "$work"' EXIT
commit=$(git rev-parse HEAD)
for copy in first second-copy; do
    git clone -q --no-hardlinks . "$work/$copy"
    git -C "$work/$copy" checkout -q "$commit"
    (cd "$work/$copy" && bash scripts/package.sh > "$work/$copy.log" 2>&1) ||
        { cat "$work/$copy.log"; exit 1; }
done
a=$(ls "$work"/first/*.deb)
b=$(ls "$work"/second-copy/*.deb)
if cmp "$a" "$b"; then
    echo "Reproducible: $(basename "$a") $(sha256sum < "$a" | cut -d' ' -f1)"
else
    if command -v diffoscope > /dev/null; then diffoscope "$a" "$b" || true; fi
    echo "Not reproducible: the two builds differ" >&2
    exit 1
fi
