#!/usr/bin/env bash
# Installs what is missing on Debian 12: the build's and tests' packages
# through apt-get, and the page build's npm modules through npm ci.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  nlohmann-json3-dev libfmt-dev libboost-dev libcurl4-openssl-dev libre2-dev
  libsecret-1-dev libgcr-3-dev libidn2-dev libsodium-dev libbrotli-dev zlib1g-dev libssl-dev libgtest-dev googletest
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  nodejs
  bash zsh fish
  ripgrep
  xvfb xauth openbox xdotool x11-utils wmctrl imagemagick desktop-file-utils xclip
  dbus dbus-x11 gnome-keyring libsecret-tools libglib2.0-bin openssl minisign
  docker.io
  chromium fonts-noto-color-emoji fonts-symbola
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js builds may bundle npm; Debian's own npm only where none is there.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
