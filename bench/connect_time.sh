#!/usr/bin/env bash
# Times a connect against a quiet platform: the demo started with --quiet
# sends its opening messages (accounts first) and then nothing. Three runs
# without an account switch, three with one (the configured DEMO2 is not the
# current DEMO1, so the connect switches and opens a second stream).
# The connect's fixed waits after the accounts arrive are 3 s of reading,
# then the account step's 2 s of settling and 2 s of draining; a switch adds
# a second stream and its own 3 s of reading.
# Usage: bench/connect_time.sh [BUILD_DIR]   (a Release build)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- bash "$0" "$build"
fi
source "$(dirname "$0")/lib/demo_session.sh"
start_platform --quiet
write_config "$work/plain.toml"
write_config "$work/switch.toml" $'[account]\nid = "DEMO2"\n'
for kind in plain switch; do
  for run in 1 2 3; do
    window="$kind$run"
    start_terminal "$work/$kind.toml" "$window"
    seconds=$(connect_seconds "$window") || { echo "$kind run $run: not connected"; exit 1; }
    echo "connect ($kind) run $run: $seconds s from the key to \"Connected to dxtrade\""
    tmux -L "$socket" send-keys -t "$window" q
  done
done
