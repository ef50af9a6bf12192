#!/usr/bin/env bash
# Runs inside dbus-run-session: unlocks a throwaway keyring, then runs CTest.
set -euo pipefail
build_dir=$1
jobs=$2
# An empty unlock password fails without a prompter, so use a throwaway one.
eval "$(printf 'quinvane-test-keyring' | gnome-keyring-daemon --unlock --components=secrets --daemonize)"
export GNOME_KEYRING_CONTROL
# Tests that write a keyring require this marker, so they never run against a real one.
export QUINVANE_TEST_KEYRING=1
ctest --test-dir "$build_dir" --output-on-failure -j"$jobs"
