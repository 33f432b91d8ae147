#!/usr/bin/env bash
# Builds the Windows console program with MinGW-w64 and checks it:
#   build-win32/echo-server.exe  the 32-bit program: its format and that it imports only
#                                system DLLs (it cannot run on this machine)
#   build-win64/echo-server.exe  the same source as a 64-bit program, run under Wine
#                                against the end-to-end tests (tests/e2e)
# Run as root from anywhere: apt-get and the test's network namespaces need it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=2  # the machine's cores are shared

step() { echo; echo "== $*"; }
die() { echo "error: $*" >&2; exit 1; }

scripts/install-deps.sh windows

build() {  # build DIR ARCH
  cmake -S . -B "$1" -G Ninja -DCMAKE_TOOLCHAIN_FILE="cmake/mingw-$2.cmake" -DECHO_BUILD_TESTS=OFF >/dev/null
  cmake --build "$1" -j "$jobs"
}

# Only DLLs every Windows has: the program must run from a copied exe alone.
check_imports() {  # check_imports EXE ARCH
  local dlls bad
  dlls=$("$2-w64-mingw32-objdump" -p "$1" | sed -n 's/^\s*DLL Name: //p')
  echo "imports: $(echo $dlls)"
  [[ -n $dlls ]] || die "$1: no import table found"
  bad=$(grep -viE '^(KERNEL32\.dll|msvcrt\.dll|WS2_32\.dll|api-ms-win-.*\.dll)$' <<<"$dlls" || true)
  [[ -z $bad ]] || die "$1 imports non-system DLLs: $(echo $bad)"
}

check_format() {  # check_format EXE ERE
  local what
  what=$(file -b "$1")
  echo "file: $what"
  grep -qE "$2" <<<"$what" || die "$1 is not a ${2//\\/}"
}

# ---- 32-bit program -----------------------------------------------------------------

start=$SECONDS
step "32-bit build"
build build-win32 i686
exe32=build-win32/echo-server.exe
check_format "$exe32" '^PE32 executable \(console\) Intel (80386|i386)'
check_imports "$exe32" i686
echo "(32-bit: $((SECONDS - start)) s)"

# ---- 64-bit program under Wine ------------------------------------------------------

start=$SECONDS
step "64-bit build"
build build-win64 x86_64
exe64=$root/build-win64/echo-server.exe
check_format "$exe64" '^PE32\+ executable \(console\) x86-64'
check_imports "$exe64" x86_64
echo "(64-bit: $((SECONDS - start)) s)"

export WINEPREFIX=$root/build-win64/wineprefix WINEDEBUG=-all
# No Mono or Gecko prompts: a console program needs neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
wine=$(command -v wine64 || command -v wine) || die "no wine found"
trap 'wineserver -k 2>/dev/null || true' EXIT

start=$SECONDS
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  step "Wine prefix"
  wine wineboot --init >"$root/build-win64/wineboot.log" 2>&1 || { cat "$root/build-win64/wineboot.log"; die "wineboot failed"; }
  wineserver -w
  echo "(prefix: $((SECONDS - start)) s)"
fi

start=$SECONDS
step "end-to-end under Wine"
# The Linux end-to-end tests, built for this machine, start the Windows program instead.
# Each case makes a network namespace of its own; the cleanup ends any wineserver before and
# after the case, so the case's own one (which makes the sockets) starts inside it.
scripts/install-deps.sh test
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DECHO_BUILD_TESTS=ON >/dev/null
cmake --build build -j "$jobs" --target e2e_tests
ECHO_SERVER_CMD="$wine $(printf %q "$exe64")" \
  ECHO_LINE_END=crlf ECHO_ADDR_IN_USE=10048 ECHO_CONN_RESET=10054 \
  ECHO_CASE_CLEANUP="wineserver -k; wineserver -w" ECHO_SEND_MISSES_RESET=1 \
  build/tests/e2e/e2e_tests
echo "(end-to-end: $((SECONDS - start)) s)"
