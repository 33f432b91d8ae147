#!/usr/bin/env bash
# Makes the download for Windows users: a zip with the 32-bit console program and a short
# text on how to run it (README.txt, with Windows line ends).
#   package.sh [EXE [ZIP]]   defaults: builds build-win32/echo-server.exe, writes
#                            build-win32/echo-server-win32.zip
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

exe=${1:-}
zip_file=$(realpath -m "${2:-build-win32/echo-server-win32.zip}")
if [[ -z $exe ]]; then
  scripts/install-deps.sh windows
  cmake -S . -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DECHO_BUILD_TESTS=OFF >/dev/null
  cmake --build build-win32 -j2 --target echo-server
  exe=build-win32/echo-server.exe
fi
[[ -f $exe ]] || { echo "error: no $exe" >&2; exit 1; }

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$exe" "$stage/echo-server.exe"
# A byte-order mark, so that Notepad reads the Chinese text as UTF-8.
{ printf '\xEF\xBB\xBF'; sed 's/$/\r/' docs/windows-readme.txt; } >"$stage/README.txt"
rm -f "$zip_file"
(cd "$stage" && zip -q -X -9 "$zip_file" echo-server.exe README.txt)
echo "package: $zip_file ($(stat -c %s "$zip_file") bytes)"
