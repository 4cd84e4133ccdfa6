#!/usr/bin/env bash
# Sets everything up, builds, and starts Video Converter.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
exec ./build/video-converter
