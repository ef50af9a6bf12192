#!/usr/bin/env bash
# Syntax-checks the Windows-only sources with a Windows cross-compiler, so the
# Windows credential layer cannot rot unseen on a Linux build. Nothing is
# linked or run: the other libraries are not packaged for Windows here.
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
command -v "$cxx" > /dev/null || { echo "missing $cxx (scripts/install-deps.sh installs it)" >&2; exit 1; }

# The project's headers by their path from the repository root, and of the
# Linux system headers only the header-only libraries the checked sources use.
roots=$(mktemp -d)
trap 'rm -rf "$roots"' EXIT
ln -s /usr/include/fmt "$roots/fmt"

# The back end of the Windows Credential Manager, and the store layer that chooses it.
sources=(core/credentials.cpp)
while IFS= read -r -d '' f; do sources+=("$f"); done < <(find core tui twslink -name '*_windows.cpp' -print0 | sort -z)

status=0
for source in "${sources[@]}"; do
  if "$cxx" -std=c++2b -fsyntax-only -Wall -Wextra -Werror -Wno-missing-field-initializers -DFMT_HEADER_ONLY \
      -I"$PWD" -I"$roots" "$source"; then
    echo "windows syntax ok: $source"
  else
    status=1
  fi
done
exit "$status"
