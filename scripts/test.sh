#!/usr/bin/env bash
# Installs what is missing, builds and runs every test; ends with one line that counts the
# tests passed, skipped and failed and says why each skipped one did not run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DECHO_BUILD_TESTS=ON >/dev/null
cmake --build build -j2
scripts/browser-packages.sh
status=0
ctest --test-dir build --output-on-failure -j2 --output-junit results.xml || status=$?
scripts/test-summary.pl build/results.xml
exit "$status"
