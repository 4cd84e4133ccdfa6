#!/usr/bin/env bash
# Installs the Debian packages the program and its tests need, when any is missing.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    qt6-base-dev qt6-base-private-dev qt6-svg-dev libgl-dev libx11-dev nlohmann-json3-dev libgtest-dev libgmock-dev
    libavformat-dev libavcodec-dev libavutil-dev libxxhash-dev
    ffmpeg yt-dlp python3 gpgv gnupg
    xvfb xauth x11-utils xdotool openbox desktop-file-utils appstream fonts-dejavu-core dbus
    help2man lintian dpkg-dev
    chromium
    parallel openssh-server openssh-client rsync
    slurmctld slurmd slurm-client munge
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done

if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    sudo=()
    if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
    "${sudo[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
