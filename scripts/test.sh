#!/usr/bin/env bash
# Installs what is missing, syntax-checks the Windows-only sources with a
# cross-compiler, builds the sanitizer test build (AddressSanitizer, its leak
# checker and UndefinedBehaviorSanitizer) and the ThreadSanitizer build of the
# threaded tests, and runs every test inside a private D-Bus session with a
# throwaway keyring and a temporary HOME.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The Windows credential layer is never built here; at least it must compile.
bash scripts/check-windows-sources.sh
jobs=$(nproc)
# lld links the sanitizer builds' many test programs in well under half the time of the default
# linker, which keeps the whole command well under 45 minutes on two cores.
linker=-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DQUINVANE_SANITIZE=ON -DQUINVANE_WERROR=ON "$linker"
cmake --build build-test -j"$jobs"
# The tests labelled "threads" run again under ThreadSanitizer, after the others. ThreadSanitizer
# cannot share a build with AddressSanitizer: its folder holds only those tests and the programs
# they start. Its -O1 brings warnings the Debug build does not give, so warnings stay the first
# build's business.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DQUINVANE_TSAN=ON -DQUINVANE_BENCH=OFF "$linker"
cmake --build build-tsan -j"$jobs" --target threads-tests

sandbox=$(mktemp -d)
trap 'rm -rf "$sandbox"' EXIT
mkdir -p "$sandbox/home" "$sandbox/run"
chmod 700 "$sandbox/run"
# Nothing the tests do may reach the user's own home, configuration or keyring.
export HOME="$sandbox/home" XDG_DATA_HOME="$sandbox/home/.local/share" XDG_CONFIG_HOME="$sandbox/home/.config"
export XDG_RUNTIME_DIR="$sandbox/run" APPDATA="$sandbox/home/appdata"
unset QUINVANE_DEBUG TWSLINK_RECORDING_DIR
dbus-run-session -- bash scripts/run-tests-in-session.sh "$PWD/build-test" "$jobs" "$PWD/build-tsan"
