#!/usr/bin/env bash
# Builds the Debian package, video-converter_<version>_amd64.deb, into the repository's root and
# checks it with lintian.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
# CPack's scratch folder stays inside build/.
cpack --config build/CPackConfig.cmake -B build/package
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' build/CPackConfig.cmake)
deb="video-converter_${version}_amd64.deb"
cp "build/package/$deb" .
# Errors fail the script; warnings are shown and kept.
lintian --fail-on error --tag-display-limit 0 "$deb"
echo "Built $deb"
