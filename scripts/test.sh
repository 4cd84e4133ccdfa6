#!/usr/bin/env bash
# Sets everything up, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
cd build
# The per-test timeout turns a dialog nobody closes into one failed test instead of a hung run.
ctest --output-on-failure --timeout 300 -j "$(nproc)"
cd ..
# The engine's tests again, built with the sanitizers: any report fails the run.
bash scripts/sanitize.sh
