#!/usr/bin/env bash
# Starts the terminal against the demo platform with 2,000 extra orders, waits
# until it is connected, then reports its CPU use over 10 idle seconds and its
# resident memory. Targets: under 1 % of a core, under 40 MB.
# Usage: bench/idle_usage.sh [BUILD_DIR]   (a Release build gives the real figures)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- "$0" "$build"
fi
work=$(mktemp -d)
socket="idle-usage-$$"
cleanup() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  [ -n "${platform_pid:-}" ] && kill "$platform_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
eval "$(printf 'idle-usage' | gnome-keyring-daemon --unlock --components=secrets --daemonize)"

"$build/demo-platform" --orders 2000 > "$work/url" &
platform_pid=$!
for _ in $(seq 50); do [ -s "$work/url" ] && break; sleep 0.1; done
url=$(head -n 1 "$work/url")
printf '[broker]\nbase_url = "%s"\nusername = "demo"\npassword = "demo"\n' "$url" > "$work/config.toml"

TERM=xterm-256color tmux -L "$socket" new-session -d -x 200 -y 50 \
  "$build/quinvane-tui --config $work/config.toml 2>/dev/null"
sleep 1
tmux -L "$socket" send-keys c
for _ in $(seq 200); do
  tmux -L "$socket" capture-pane -p | grep -q "Connected to dxtrade" && break
  sleep 0.1
done
tmux -L "$socket" capture-pane -p | grep -q "Orders (2002)" || { echo "not connected with 2002 orders"; exit 1; }
pid=$(pgrep -n -f "quinvane-tui --config $work/config.toml")
sleep 2  # let the connect's own work settle

ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
before=$(ticks); start=$(date +%s.%N)
sleep 10
after=$(ticks); end=$(date +%s.%N)
rss_kb=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
awk -v b="$before" -v a="$after" -v hz="$hz" -v s="$start" -v e="$end" -v rss="$rss_kb" 'BEGIN {
  cpu = (a - b) / hz / (e - s) * 100
  printf "idle CPU: %.2f %% of a core (target < 1 %%)\n", cpu
  printf "resident memory: %.1f MB (target < 40 MB)\n", rss / 1024
}'
