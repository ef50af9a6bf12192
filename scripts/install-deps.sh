#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need; only what is missing.
set -euo pipefail
packages=(
  build-essential g++ cmake pkg-config ca-certificates lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev nlohmann-json3-dev libtomlplusplus-dev libcli11-dev
  libcurl4-openssl-dev libboost1.81-dev libssl-dev zlib1g-dev libbrotli-dev libzstd-dev
  libsecret-1-dev gnome-keyring dbus libsecret-tools
  libsqlite3-dev sqlite3 libhowardhinnant-date-dev tzdata libncurses-dev
  tmux openssl
  g++-mingw-w64-x86-64-posix
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
