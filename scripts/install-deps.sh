#!/usr/bin/env bash
# Installs the Debian packages a task needs, and only those that are missing.
#   install-deps.sh build   compiler and CMake
#   install-deps.sh test    the above, GoogleTest and the real clients the tests drive
#   install-deps.sh fuzz    the above, clang and its libFuzzer and sanitizer runtimes
set -euo pipefail

mode="${1:-build}"
packages=(g++ cmake make)
if [[ "$mode" == test || "$mode" == fuzz ]]; then
  packages+=(libgtest-dev curl netcat-openbsd chromium)
  # The machine's own Node.js (with its npm) is fine; Debian's otherwise.
  command -v node >/dev/null || packages+=(nodejs)
  command -v npm >/dev/null || packages+=(npm)
fi
if [[ "$mode" == fuzz ]]; then
  packages+=(clang-14 libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  [[ $(id -u) == 0 ]] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
