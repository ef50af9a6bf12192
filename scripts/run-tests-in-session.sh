#!/usr/bin/env bash
# Runs inside dbus-run-session: unlocks a throwaway keyring, then runs CTest in
# the sanitizer build and, when a second folder is given, the tests labelled
# "threads" in that ThreadSanitizer build.
# Usage: run-tests-in-session.sh BUILD_DIR JOBS [TSAN_BUILD_DIR]
set -euo pipefail
build_dir=$1
jobs=$2
tsan_build_dir=${3:-}
scripts_dir=$(cd "$(dirname "$0")" && pwd)
# An empty unlock password fails without a prompter, so use a throwaway one.
eval "$(printf 'quinvane-test-keyring' | bash "$scripts_dir/unlock-keyring.sh")"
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
[ -n "$tsan_build_dir" ] || exit 0
unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS

# ThreadSanitizer aborts at start ("unexpected memory mapping") on kernels that randomise the
# address space with more bits than it expects; without randomisation it always finds its layout.
no_aslr=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  no_aslr=(setarch "$(uname -m)" -R)
fi
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4:suppressions=$scripts_dir/tsan.supp:log_path=$reports/tsan"
run_ctest "ThreadSanitizer" "${no_aslr[@]}" ctest --test-dir "$tsan_build_dir" --output-on-failure -j"$jobs" -L threads
