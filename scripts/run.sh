#!/usr/bin/env bash
# Installs what is missing, builds in Release and starts the server.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
# A folder of its own: the tests' build (build/) keeps its settings.
cmake -S . -B build-run -DCMAKE_BUILD_TYPE=Release -DECHO_BUILD_TESTS=OFF >/dev/null
cmake --build build-run --target echo-server -j2
exec build-run/echo-server
