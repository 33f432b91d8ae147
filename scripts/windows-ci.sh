#!/usr/bin/env bash
# Builds the Windows console program with MinGW-w64 and checks it:
#   build-win32/echo-server.exe  the 32-bit program: its format, that it imports only system
#                                DLLs and no 32-bit time call, its header (large-address-aware,
#                                Vista or later); run under 32-bit Wine in an emulated i386
#                                Debian guest (scripts/win32-guest.sh) against the end-to-end
#                                tests, and once with the guest's clock in 2040
#   build-win32-tests/           the unit tests built for 32-bit Windows, run in that guest
#   build-i386/                  the unit tests built for 32-bit x86 Linux, run under qemu-user
#   build-win64-tests/           the unit tests built for 64-bit Windows, run under Wine
#   dist/echo-server-VERSION-win32.zip  the download: the 32-bit exe and how to run it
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

# The functions imported from one DLL.
imported_from() {  # imported_from EXE ARCH DLL
  "$2-w64-mingw32-objdump" -p "$1" |
    awk -v dll="$3" '/DLL Name:/ { on = tolower($3) == tolower(dll); next } /^$/ { on = 0 } on && /^\t[0-9a-f]+\t/ { print $3 }'
}

# msvcrt's plain time calls take a 32-bit time_t in a 32-bit exe and fail from 2038.
check_time_imports() {  # check_time_imports EXE ARCH
  local crt bad
  crt=$(imported_from "$1" "$2" msvcrt.dll)
  [[ -n $crt ]] || die "$1: no msvcrt imports found"
  echo "msvcrt time calls: $(grep -iE 'time' <<<"$crt" | tr '\n' ' ')"
  bad=$(grep -xE '_?(time|gmtime|localtime|mktime|mkgmtime|ctime|difftime|ftime|utime|futime)(32)?(_s)?' <<<"$crt" || true)
  [[ -z $bad ]] || die "$1 imports 32-bit time calls: $(echo $bad)"
}

# The fields of the PE header the program relies on.
check_header() {  # check_header EXE ARCH LARGE_ADDRESS_AWARE(yes|no)
  local header field
  header=$("$2-w64-mingw32-objdump" -p "$1")
  for field in MajorOSystemVersion MinorOSystemVersion MajorSubsystemVersion MinorSubsystemVersion; do
    echo "$field $(awk -v f="$field" '$1 == f { print $2 }' <<<"$header")"
  done
  echo "$(grep -m1 '^Characteristics' <<<"$header"): $(sed -n '/^Characteristics/,/^$/p' <<<"$header" |
    sed -n 's/^\t//p' | paste -sd, | sed 's/,/, /g')"
  # Vista (6.0): the first Windows with inet_pton and GetTickCount64.
  grep -qxE 'MajorOSystemVersion\s+6' <<<"$header" || die "$1: OS version is not 6.0"
  grep -qxE 'MinorOSystemVersion\s+0' <<<"$header" || die "$1: OS version is not 6.0"
  grep -qxE 'MajorSubsystemVersion\s+6' <<<"$header" || die "$1: subsystem version is not 6.0"
  grep -qxE 'MinorSubsystemVersion\s+0' <<<"$header" || die "$1: subsystem version is not 6.0"
  if [[ $3 == yes ]]; then
    grep -qx $'\tlarge address aware' <<<"$header" || die "$1 is not large-address-aware"
  fi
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
check_time_imports "$exe32" i686
check_header "$exe32" i686 yes
echo "(32-bit: $((SECONDS - start)) s)"

start=$SECONDS
step "package"
scripts/package.sh windows
version=$(sed -n 's/^project(echo_server VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
zip_file=dist/echo-server-$version-win32.zip
contents=$(unzip -Z1 "$zip_file" | sort | xargs)
[[ $contents == "README.txt echo-server.exe" ]] || die "the zip holds: $contents"
unzip -p "$zip_file" echo-server.exe | cmp -s - "$exe32" || die "the zip's exe is not $exe32"
# Chinese first, then English, with Windows line ends.
readme=$(unzip -p "$zip_file" README.txt)
[[ $(head -1 <<<"$readme") == $'\xEF\xBB\xBFecho-server Windows 版\r' ]] || die "README.txt does not start with the Chinese text"
grep -q $'^echo-server for Windows\r$' <<<"$readme" || die "README.txt has no English text"
# The SHA-256 it lists, in both languages, is the exe's.
hash=$(sha256sum "$exe32" | cut -d' ' -f1)
[[ $(grep -c "^    $hash"$'\r$' <<<"$readme") == 2 ]] || die "README.txt does not list the exe's SHA-256 $hash twice"
echo "(package: $((SECONDS - start)) s)"

# The saved fuzz inputs go through each fuzz target in both cross-builds too.
replays="fuzz_replay_parser fuzz_replay_length_utf8 fuzz_replay_text fuzz_replay_handler"

# ---- unit tests in 32 bits, under qemu-user ------------------------------------------

start=$SECONDS
step "unit tests, 32-bit x86 Linux under qemu-user"
cmake -S . -B build-i386 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/linux-i386.cmake >/dev/null
cmake --build build-i386 -j "$jobs" --target unit_tests $replays
file -b build-i386/tests/unit_tests | grep -q '^ELF 32-bit LSB executable, Intel 80386' || die "unit_tests is not a 32-bit x86 program"
ctest --test-dir build-i386 --output-on-failure
echo "(32-bit unit tests: $((SECONDS - start)) s)"

# ---- 64-bit program under Wine ------------------------------------------------------

start=$SECONDS
step "64-bit build"
build build-win64 x86_64
exe64=$root/build-win64/echo-server.exe
check_format "$exe64" '^PE32\+ executable \(console\) x86-64'
check_imports "$exe64" x86_64
check_header "$exe64" x86_64 no
echo "(64-bit: $((SECONDS - start)) s)"

export WINEPREFIX=$root/build-win64/wineprefix WINEDEBUG=-all
# No Mono or Gecko prompts: a console program needs neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
wine=$(command -v wine64 || command -v wine) || die "no wine found"
# Ctrl+C or an error at any step: no wineserver is left, in this namespace or a test's.
trap 'wineserver -k 2>/dev/null || true' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

start=$SECONDS
# A prefix counts only once its wineboot has finished: the mark is written last.
if [[ ! -f $WINEPREFIX/.complete ]]; then
  step "Wine prefix"
  rm -rf "$WINEPREFIX"
  # Waited for in the background: wineboot takes no notice of Ctrl+C, the trap ends it.
  wine wineboot --init >"$root/build-win64/wineboot.log" 2>&1 &
  wait $! || { cat "$root/build-win64/wineboot.log"; die "wineboot failed"; }
  wineserver -w
  touch "$WINEPREFIX/.complete"
  echo "(prefix: $((SECONDS - start)) s)"
fi

start=$SECONDS
step "unit tests, 64-bit Windows under Wine"
cmake -S . -B build-win64-tests -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$wine" >/dev/null
cmake --build build-win64-tests -j "$jobs" --target unit_tests $replays
ctest --test-dir build-win64-tests --output-on-failure
echo "(Windows unit tests: $((SECONDS - start)) s)"

start=$SECONDS
step "end-to-end under Wine"
# The Linux end-to-end tests, built for this machine, start the Windows program instead.
# Each case makes a network namespace of its own; the cleanup ends any wineserver before and
# after the case, so the case's own one (which makes the sockets) starts inside it.
scripts/install-deps.sh test
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DECHO_BUILD_TESTS=ON >/dev/null
cmake --build build -j "$jobs" --target e2e_tests netns_run
ECHO_SERVER_CMD="$wine $(printf %q "$exe64")" \
  ECHO_LINE_END=crlf ECHO_ADDR_IN_USE=10048 ECHO_CONN_RESET=10054 \
  ECHO_CASE_CLEANUP="wineserver -k; wineserver -w" ECHO_SEND_MISSES_RESET=1 ECHO_WAIT_MISSES_RESET=1 \
  ECHO_STOP_SIGNALS="2:exited with 0" ECHO_STOP_ROUNDS=10 \
  build/tests/e2e/e2e_tests
echo "(end-to-end: $((SECONDS - start)) s)"

# ---- 32-bit program under 32-bit Wine in an emulated i386 guest ------------------------

guest=$root/scripts/win32-guest.sh
start=$SECONDS
step "i386 guest image"
"$guest" image
echo "(guest image: $((SECONDS - start)) s; kept in ${ECHO_GUEST_CACHE:-/var/cache/echo-server/win32-guest})"

start=$SECONDS
step "unit tests, 32-bit Windows under 32-bit Wine in the guest"
cmake -S . -B build-win32-tests -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake >/dev/null
cmake --build build-win32-tests -j "$jobs" --target unit_tests
check_format build-win32-tests/tests/unit_tests.exe '^PE32 executable \(console\) Intel (80386|i386)'
"$guest" run build-win32-tests/tests/unit_tests.exe
echo "(32-bit Windows unit tests: $((SECONDS - start)) s)"

start=$SECONDS
step "end-to-end, the 32-bit program in the guest"
# Each case boots a guest of its own (a snapshot of the image) and reaches the program through
# forwards on loopback, from 10.0.2.2 as the program sees it. Its clock is set from the emulated
# real-time clock, to within a second of this machine's.
ECHO_SERVER_CMD="$(printf %q "$guest") run $(printf %q "$root/$exe32")" \
  ECHO_LINE_END=crlf ECHO_ADDR_IN_USE=10048 ECHO_CONN_RESET=10054 ECHO_PEER_ADDRESS=10.0.2.2 \
  ECHO_START_SECONDS=300 ECHO_CLOCK_SKEW_SECONDS=1 ECHO_BLOCK_PORT_VAR=ECHO_GUEST_BLOCK_PORT \
  ECHO_FRESH_MACHINE=1 ECHO_SEND_MISSES_RESET=1 ECHO_WAIT_MISSES_RESET=1 \
  ECHO_SERVER_STATE_HIDDEN="the program's sockets are in the guest: a peer cannot reset only once the program waits for input; run from inside the guest in a later step" \
  ECHO_CONCURRENT_ECHO_LOSES="through the emulator's forwards, one echo of eight at once has been seen to come back empty under 32-bit Wine 8 (not from inside the guest); run from inside the guest in the next step" \
  ECHO_SERVER_MEMORY_HIDDEN="the program's process is in the guest; its memory is read from inside the guest in a later step" \
  build/tests/e2e/e2e_tests
echo "(32-bit end-to-end: $((SECONDS - start)) s)"

start=$SECONDS
step "eight byte-echo clients at once, inside the guest"
ECHO_GUEST_CLIENT_ARG=8 build/tests/e2e/netns_run "$guest" run --client tests/e2e/concurrent_echo_client.pl "$root/$exe32"
echo "(concurrent byte echo in the guest: $((SECONDS - start)) s)"

start=$SECONDS
step "peers that reset, inside the guest"
ECHO_GUEST_CLIENT_ARG=2 build/tests/e2e/netns_run "$guest" run --client tests/e2e/reset_client.pl "$root/$exe32"
echo "(peers that reset in the guest: $((SECONDS - start)) s)"

start=$SECONDS
step "POSTs while byte-echo threads fill the address space, inside the guest"
# Room for the threads' memory (about 0.8 MiB resident each under Wine) and a body at the bound.
ECHO_GUEST_MEMORY_MIB=3500 ECHO_GUEST_CLIENT_ARG=10000 \
  build/tests/e2e/netns_run "$guest" run --client tests/e2e/held_post_client.pl "$root/$exe32"
echo "(POSTs with threads held in the guest: $((SECONDS - start)) s)"

start=$SECONDS
step "a stop right after an answer (Ctrl+C, as Wine delivers SIGINT), inside the guest"
build/tests/e2e/netns_run "$guest" run --client tests/e2e/stop_client.pl "$root/$exe32"
echo "(stop in the guest: $((SECONDS - start)) s)"

start=$SECONDS
step "the 32-bit program with the guest's clock in 2040"
build/tests/e2e/netns_run bash tests/e2e/guest_clock_test.sh "$guest" "$root/$exe32" 2040-01-01
echo "(2040 clock: $((SECONDS - start)) s)"
