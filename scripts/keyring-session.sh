#!/usr/bin/env bash
# Runs COMMAND inside a D-Bus session of its own with the GNOME keyring
# daemon in it, unlocked with a password read from standard input (asked for
# when that is a terminal). However COMMAND ends, also by a hang-up, SIGTERM
# or SIGINT, the bus and the keyring daemon started here are stopped, by their
# pids, so that nothing stays unlocked behind it.
# Usage: keyring-session.sh COMMAND [ARGS...]
set -euo pipefail
(($# > 0)) || { echo "usage: keyring-session.sh COMMAND [ARGS...]" >&2; exit 2; }
scripts_dir=$(cd "$(dirname "$0")" && pwd)

# The bus is ours alone: whoever holds the Secret Service name on it was started here.
keyring_daemon_pid() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null | awk '/uint32/ {print $2}'
}

bus_pid=
keyring_pid=
child=
stop_daemons() {
  # Ended between the unlock and the look-up: the bus still knows the daemon.
  if [ -z "$keyring_pid" ] && [ -n "$bus_pid" ]; then keyring_pid=$(keyring_daemon_pid || true); fi
  # The keyring first: it holds the unlocked collection.
  if [ -n "$keyring_pid" ]; then kill "$keyring_pid" 2>/dev/null || true; fi
  if [ -n "$bus_pid" ]; then kill "$bus_pid" 2>/dev/null || true; fi
}
trap stop_daemons EXIT
# A signal goes on to COMMAND, which ends as it ends on its own; the EXIT trap follows.
pass_on() {
  if [ -n "$child" ]; then kill -s "$1" "$child" 2>/dev/null || true; else exit 1; fi
}
for sig in HUP TERM INT; do trap "pass_on $sig" "$sig"; done

[ -t 0 ] && printf 'Keyring password: ' >&2
IFS= read -rs password || true
[ -t 0 ] && echo >&2

{ read -r address; read -r bus_pid; } < <(dbus-daemon --session --fork --print-address=1 --print-pid=1)
export DBUS_SESSION_BUS_ADDRESS=$address
eval "$(printf %s "$password" | bash "$scripts_dir/unlock-keyring.sh")"
unset password
export GNOME_KEYRING_CONTROL
keyring_pid=$(keyring_daemon_pid)

# In the background to be able to pass signals on, with the terminal as its input all the same,
# and with Ctrl+C and Ctrl+\ as they are in the foreground.
( trap - INT QUIT; exec "$@" ) <&0 &
child=$!
status=0
while :; do
  wait "$child" && status=0 || status=$?
  # A trapped signal ends the wait early; the child may still run.
  kill -0 "$child" 2>/dev/null || break
done
exit "$status"
