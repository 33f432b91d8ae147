#!/usr/bin/env bash
# Installs the Debian packages a task needs, and only those that are missing. It only adds:
# every mode may run in any order and again, and apt is told never to remove a package (the
# toolchains chosen coexist). apt waits for its lock when another apt holds it. nginx, when
# installed here, is masked first: neither started now nor at the next boot.
#   install-deps.sh build   compiler and CMake
#   install-deps.sh test    the above, GoogleTest and the real clients and proxy the tests drive
#   install-deps.sh windows MinGW-w64 cross compilers and Wine for the Windows build, zip
#                           for its package; the 32-bit x86 cross compilers, GoogleTest's sources
#                           and qemu-user for the unit tests in 32 bits; mmdebstrap, qemu-system
#                           and the tools that build and boot the i386 guest the 32-bit exe runs in
#   install-deps.sh fuzz    the above, clang and its libFuzzer and sanitizer runtimes
#   install-deps.sh bench   the above, the load clients, the peers the benchmark runs (nginx,
#                           Node.js, Go) and perf for its optional profile
#   install-deps.sh package every download (scripts/package.sh) and its checks: the Windows
#                           zip's tools, the arm64 cross compiler, lintian, podman and the
#                           static tini for the image; runc, catatonit (the pause process of the
#                           pod podman kube play makes), qemu-user, GoogleTest and the clients
#                           the package checks (scripts/package-ci.sh) use; mmdebstrap
#                           and systemd-nspawn for the machine the service is checked in
#   install-deps.sh fresh   the tools scripts/fresh-machine-ci.sh makes and enters a fresh Debian 12 with
#   install-deps.sh soak    compiler and CMake, and what scripts/soak.sh runs: perl for
#                           the load, ip, ss, unshare, taskset and nft, gnuplot for the plot
set -euo pipefail

mode="${1:-build}"
packages=(g++ cmake make)
case "$mode" in
  build) ;;
  test | fuzz)
    # nginx: the reverse proxy the proxy test puts in front of the HTTP echo.
    packages+=(libgtest-dev curl netcat-openbsd chromium nginx nftables)
    # The machine's own Node.js (with its npm) is fine; Debian's otherwise.
    command -v node >/dev/null || packages+=(nodejs)
    command -v npm >/dev/null || packages+=(npm)
    if [[ "$mode" == fuzz ]]; then packages+=(clang-14 libclang-rt-14-dev); fi
    ;;
  windows)
    packages+=(ninja-build g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-i686
      binutils-mingw-w64-x86-64 wine wine64 file curl netcat-openbsd iproute2 perl zip unzip
      g++-i686-linux-gnu googletest qemu-user-static
      mmdebstrap qemu-system-x86 e2fsprogs cpio kmod debian-archive-keyring)
    ;;
  package)
    packages+=(ninja-build g++-mingw-w64-i686-posix binutils-mingw-w64-i686 zip unzip
      g++-aarch64-linux-gnu lintian man-db podman catatonit runc tini jq file
      qemu-user-static googletest libgtest-dev curl netcat-openbsd iproute2 util-linux
      mmdebstrap systemd-container debian-archive-keyring)
    ;;
  bench)
    packages+=(gcc wrk apache2-utils nginx gnuplot-nox iproute2 util-linux strace valgrind golang-go linux-perf)
    command -v node >/dev/null || packages+=(nodejs)
    ;;
  soak) packages+=(perl iproute2 util-linux nftables gnuplot-nox) ;;
  fresh) packages+=(mmdebstrap debian-archive-keyring systemd-container slirp4netns iproute2 util-linux git) ;;
  *) echo "usage: $0 [build|test|fuzz|windows|bench|package|fresh|soak]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  [[ $(id -u) == 0 ]] || sudo=sudo
  # A fresh machine's daily apt jobs may hold the lock for minutes: wait for it, and say so.
  lock_holder() {
    local locks
    locks=$(stat -c '%Hd:%Ld %i' /var/lib/dpkg/lock-frontend /var/lib/apt/lists/lock 2>/dev/null || true)
    $sudo lslocks -rn -o PID,MAJ:MIN,INODE 2>/dev/null |
      awk -v locks="$locks" 'BEGIN { n = split(locks, l, "\n"); for (i = 1; i <= n; i++) held[l[i]] = 1 }
                             held[$2 " " $3] && $1 > 0 { print $1; exit }'
  }
  apt_get() {
    local holder
    holder=$(lock_holder)
    # Its name from /proc: a minimal Debian has no ps.
    [[ -z $holder ]] ||
      echo "apt's lock is held by process $holder ($(cat "/proc/$holder/comm" 2>/dev/null || echo gone)): waiting for it (up to 30 min)"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get -qq -o DPkg::Lock::Timeout=1800 -o Acquire::Retries=3 "$@" >/dev/null
  }
  # An install that was interrupted earlier is finished first, or apt would refuse to start.
  if [[ -n $(ls -A /var/lib/dpkg/updates 2>/dev/null) && -z $(lock_holder) ]]; then
    echo "an earlier install was interrupted: dpkg --configure -a"
    $sudo env DEBIAN_FRONTEND=noninteractive dpkg --configure -a
  fi
  apt_get update
  if [[ " ${missing[*]} " == *" nginx "* ]]; then
    # The tests and the benchmark start nginx with configurations of their own; the system's
    # service stays masked, so it is not started on the way in nor after a reboot
    # (`systemctl unmask nginx` gives it back).
    unit=/etc/systemd/system/nginx.service
    [[ ! -d ${unit%/*} || -e $unit || -L $unit ]] || $sudo ln -s /dev/null "$unit"
    [[ ! -d /run/systemd/system ]] || $sudo systemctl daemon-reload
    # Without systemd running, invoke-rc.d would start the init script: a policy that denies
    # it, only for this install, removed on any way out.
    policy=/usr/sbin/policy-rc.d
    if [[ ! -d /run/systemd/system && ! -e $policy ]]; then
      trap '$sudo rm -f "$policy"' EXIT
      trap 'exit 130' INT
      trap 'exit 143' TERM HUP
      printf '#!/bin/sh\n# written by echo-server scripts/install-deps.sh for one install\nexit 101\n' |
        $sudo tee "$policy" >/dev/null
      $sudo chmod +x "$policy"
    fi
  fi
  apt_get install -y --no-remove --no-install-recommends "${missing[@]}" || {
    echo "error: apt could not install ${missing[*]} without removing packages, and this script removes none;" \
      "see what conflicts with: apt-get -s install ${missing[*]} (g++-multilib, which earlier versions of this" \
      "script installed, conflicts with the cross compilers: sudo apt-get remove g++-multilib gcc-multilib)" >&2
    exit 1
  }
fi
