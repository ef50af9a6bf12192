#!/usr/bin/env bash
# Runs inside the demo's private D-Bus session (see run.sh): a throwaway HOME
# and unlocked keyring under WORK, the demo platform, and the terminal with a
# configuration that holds the demo login, which start-up moves into that
# keyring. Usage: demo-in-session.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$1
work=$2

mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
export XDG_STATE_HOME="$work/home/.local/state" XDG_RUNTIME_DIR="$work/run" APPDATA="$work/home/appdata"
unset QUINVANE_DEBUG TWSLINK_RECORDING_DIR

platform_pid=
stop_platform() {
  if [ -n "$platform_pid" ]; then
    kill "$platform_pid" 2>/dev/null || true
    wait "$platform_pid" 2>/dev/null || true
  fi
}
trap stop_platform EXIT

# An empty unlock password fails without a prompter, so use a throwaway one.
eval "$(printf 'quinvane-demo-keyring' | bash "$(dirname "$0")/unlock-keyring.sh")"
export GNOME_KEYRING_CONTROL

"$build/demo-platform" > "$work/platform.url" 2> "$work/platform.log" &
platform_pid=$!
for _ in $(seq 100); do
  [ -s "$work/platform.url" ] && break
  kill -0 "$platform_pid" 2>/dev/null || { echo "demo platform did not start:" >&2; cat "$work/platform.log" >&2; exit 1; }
  sleep 0.1
done
url=$(head -n 1 "$work/platform.url")
[ -n "$url" ] || { echo "demo platform printed no address" >&2; exit 1; }

config="$work/config.toml"
sed -e "s|^base_url = .*|base_url = \"$url\"|" -e 's|^\[broker\]$|[broker]\nusername = "demo"\npassword = "demo"|' \
  config.example.toml > "$config"

status=0
"$build/quinvane-tui" --config "$config" || status=$?
exit "$status"
