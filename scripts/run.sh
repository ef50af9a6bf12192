#!/usr/bin/env bash
# Without an argument: a demo that works on any machine, a desktop session or
# not. It builds the terminal and the demo platform, starts the platform on a
# loopback port and runs the terminal against it with a throwaway
# configuration, HOME and unlocked keyring inside a private D-Bus session, so
# the demo never touches your own keyring, configuration or order log. When
# the terminal exits, the platform is stopped and the temporary folder removed.
# With FILE: the terminal with that configuration and your own keyring.
# QUINVANE_DEMO_BUILD names a build folder that already holds both binaries;
# the demo then neither installs nor builds anything.
set -euo pipefail
cd "$(dirname "$0")/.."

build_release() {
  bash scripts/install-deps.sh
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQUINVANE_TESTS=OFF
  cmake --build build -j"$(nproc)" --target "$@"
}

if (($# > 0)); then
  build_release quinvane-tui
  exec ./build/quinvane-tui --config "$1"
fi

if [ -n "${QUINVANE_DEMO_BUILD:-}" ]; then
  build=$(cd "$QUINVANE_DEMO_BUILD" && pwd)
else
  build_release quinvane-tui demo-platform
  build=$PWD/build
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
dbus-run-session -- bash scripts/demo-in-session.sh "$build" "$work" || status=$?
exit "$status"
