#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DECHO_BUILD_TESTS=ON >/dev/null
cmake --build build -j2
npm ci --prefix tests/browser --no-audit --no-fund --loglevel=error
ctest --test-dir build --output-on-failure -j2
