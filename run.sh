#!/usr/bin/env bash
# Installs what is missing, builds, and starts the window. Arguments go to zelmarind as they are.
set -euo pipefail
cd "$(dirname "$0")"
# shellcheck source=tools/deps.sh
. tools/deps.sh
zelmarind_ensure_packages

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
if [ ! -x build/bin/zelmarind ]; then
  echo "Built the core in build/; the window is not part of this build yet."
  exit 0
fi
exec build/bin/zelmarind "$@"
