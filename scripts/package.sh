#!/usr/bin/env bash
# Builds the Debian package, video-converter_<version>_amd64.deb, into the repository's root and
# checks it with lintian. Only what the package holds is built (no tests, no benchmarks), in a
# build folder of its own, build-package/.
#
# The package is reproducible: built twice from the same commit, in any folders, it is the same
# byte for byte (scripts/reproducible.sh checks that). Every time stamp in it is the last commit's
# (SOURCE_DATE_EPOCH, which CPack, help2man and Qt's resource compiler honour), the build folder's
# path is mapped away in the programs, and compressed pieces carry no time of their own.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
root=$(pwd)
build=${VC_PACKAGE_BUILD_DIR:-build-package}
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || echo 0)
fi
export SOURCE_DATE_EPOCH
# The files' own modes and times must not depend on the checkout: umask and a fresh staging folder.
umask 022
rm -rf "$build/package"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBUILD_TESTING=OFF -DVC_BUILD_BENCH=OFF \
    "-DCMAKE_CXX_FLAGS=-ffile-prefix-map=$root=."
cmake --build "$build" -j "$(nproc)"
# CPack's scratch folder stays inside the build folder.
cpack --config "$build/CPackConfig.cmake" -B "$build/package"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb="video-converter_${version}_amd64.deb"
cp "$build/package/$deb" .
# Errors fail the script; warnings are shown and kept.
lintian --fail-on error --tag-display-limit 0 "$deb"
echo "Built $deb"
