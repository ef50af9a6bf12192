#!/usr/bin/env bash
# Starts the GNOME keyring daemon's Secret Service in the current D-Bus session,
# unlocked with the password read from standard input, and returns only once
# the daemon holds the service's name on the bus. Prints the daemon's
# environment lines, for eval. Usage: eval "$(printf %s PW | unlock-keyring.sh)"
#
# The daemon's --daemonize returns before it has taken the name: a client that
# came in that gap would have the bus start a second daemon, one that nobody
# unlocked, and would find its login locked.
set -euo pipefail
gnome-keyring-daemon --unlock --components=secrets --daemonize
for _ in $(seq 200); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    exit 0
  fi
  sleep 0.05
done
echo "the keyring daemon did not take the Secret Service name on the session bus" >&2
exit 1
