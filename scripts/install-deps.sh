#!/usr/bin/env bash
# Installs the Debian packages a task needs, and only those that are missing.
#   install-deps.sh build   compiler and CMake
#   install-deps.sh test    the above, GoogleTest and the real clients and proxy the tests drive
#   install-deps.sh windows MinGW-w64 cross compilers and Wine for the Windows build, zip
#                           for its package; the 32-bit x86 compilers, GoogleTest's sources
#                           and qemu-user for the unit tests in 32 bits; mmdebstrap, qemu-system
#                           and the tools that build and boot the i386 guest the 32-bit exe runs in
#   install-deps.sh fuzz    the above, clang and its libFuzzer and sanitizer runtimes
#   install-deps.sh bench   the above, the load clients and the peers the benchmark runs
#   install-deps.sh package every download (scripts/package.sh) and its checks: the Windows
#                           zip's tools, the arm64 cross compiler, lintian, podman and the
#                           static tini for the image; runc, qemu-user, GoogleTest and the
#                           clients the package checks (scripts/package-ci.sh) use
#   install-deps.sh fresh   what scripts/fresh-machine-ci.sh makes and enters a Debian 12 with
set -euo pipefail

mode="${1:-build}"
packages=(g++ cmake make)
case "$mode" in
  build) ;;
  test | fuzz)
    # nginx: the reverse proxy the proxy test puts in front of the HTTP echo.
    packages+=(libgtest-dev curl netcat-openbsd chromium nginx)
    # The machine's own Node.js (with its npm) is fine; Debian's otherwise.
    command -v node >/dev/null || packages+=(nodejs)
    command -v npm >/dev/null || packages+=(npm)
    if [[ "$mode" == fuzz ]]; then packages+=(clang-14 libclang-rt-14-dev); fi
    ;;
  windows)
    packages+=(ninja-build g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-i686
      binutils-mingw-w64-x86-64 wine wine64 file curl netcat-openbsd iproute2 perl zip unzip
      g++-multilib googletest qemu-user-static
      mmdebstrap qemu-system-x86 e2fsprogs cpio kmod debian-archive-keyring)
    ;;
  package)
    packages+=(ninja-build g++-mingw-w64-i686-posix binutils-mingw-w64-i686 zip unzip
      g++-aarch64-linux-gnu lintian man-db podman runc tini jq file
      qemu-user-static googletest libgtest-dev curl netcat-openbsd iproute2 util-linux)
    ;;
  bench)
    packages+=(gcc wrk apache2-utils nginx gnuplot-nox iproute2 util-linux strace valgrind)
    command -v node >/dev/null || packages+=(nodejs)
    ;;
  fresh) packages+=(mmdebstrap debian-archive-keyring systemd-container slirp4netns iproute2 util-linux git) ;;
  *) echo "usage: $0 [build|test|fuzz|windows|bench|package|fresh]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  [[ $(id -u) == 0 ]] || sudo=sudo
  $sudo apt-get update -qq
  # The benchmark starts nginx with a configuration of its own; the package must not start
  # the system's service on the way in.
  policy=/usr/sbin/policy-rc.d
  if [[ " ${missing[*]} " == *" nginx "* && ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod +x "$policy"
    trap '$sudo rm -f "$policy"' EXIT
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
