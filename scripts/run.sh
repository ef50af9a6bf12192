#!/usr/bin/env bash
# Installs what is missing, builds an optimised binary and starts the terminal
# with the example configuration (or the file given as the first argument).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQUINVANE_TESTS=OFF
cmake --build build -j"$(nproc)" --target quinvane-tui
exec ./build/quinvane-tui --config "${1:-config.example.toml}"
