#!/usr/bin/env bash
# Runs inside dbus-run-session: unlocks a throwaway keyring, then runs CTest in
# the sanitizer build. Usage: run-tests-in-session.sh BUILD_DIR JOBS
set -euo pipefail
build_dir=$1
jobs=$2
scripts_dir=$(cd "$(dirname "$0")" && pwd)
# An empty unlock password fails without a prompter, so use a throwaway one.
eval "$(printf 'quinvane-test-keyring' | gnome-keyring-daemon --unlock --components=secrets --daemonize)"
export GNOME_KEYRING_CONTROL
# Tests that write a keyring require this marker, so they never run against a real one.
export QUINVANE_TEST_KEYRING=1

# Sanitizer reports go to files, so a report from a program a test starts (the terminal under
# tmux, the demo platform) fails the run as surely as one from the test binary itself.
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT

# Runs ctest with the given arguments, then fails if it failed or if any report was written.
run_ctest() {
  local label=$1
  shift
  local status=0
  "$@" || status=$?
  local found=("$reports"/*)
  if [ -e "${found[0]}" ]; then
    for report in "${found[@]}"; do
      printf '\n==== %s report %s\n' "$label" "${report##*/}" >&2
      cat "$report" >&2
    done
    printf '\n%s: %d sanitizer report(s), see above\n' "$label" "${#found[@]}" >&2
    status=1
  fi
  return "$status"
}

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:log_path=$reports/asan"
export LSAN_OPTIONS="suppressions=$scripts_dir/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
run_ctest "AddressSanitizer" ctest --test-dir "$build_dir" --output-on-failure -j"$jobs"
