#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Ends with ctest's summary.
set -euo pipefail
cd "$(dirname "$0")"
# shellcheck source=tools/deps.sh
. tools/deps.sh
zelmarind_ensure_packages

jobs=$(nproc)
configure() {  # configure DIR [cmake args...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DZELMARIND_WERROR=ON "$@" >/dev/null
}

# The port and the core share state between the port thread and the main thread: their
# tests also run under ThreadSanitizer.
configure build-tsan -DZELMARIND_SANITIZE=thread -DZELMARIND_GUI=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-tsan -j "$jobs"
TSAN_OPTIONS="halt_on_error=1" ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L thread-safe

configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
QT_QPA_PLATFORM=offscreen ctest --test-dir build --output-on-failure -j "$jobs"
