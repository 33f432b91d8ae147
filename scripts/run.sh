#!/usr/bin/env bash
# Installs what is missing, builds in Release and starts the server.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DECHO_BUILD_TESTS=OFF >/dev/null
cmake --build build --target echo-server -j2
exec build/echo-server
