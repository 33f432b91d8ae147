#!/usr/bin/env bash
# The benchmark in one command: installs the load tools and peers, builds in Release and
# runs every load in a private network namespace. Options go to bench/bench.js
# (--quick: short loads, one repetition, report under build-bench/bench-results;
# --cores N: the servers on N cores and the load clients on the others).
set -euo pipefail
cd "$(dirname "$0")/.."
# --cores is checked before anything is installed or built.
args=("$@")
for ((i = 0; i < ${#args[@]}; ++i)); do
  [[ ${args[i]} == --cores ]] || continue
  n="${args[i + 1]:-}"
  if ! [[ $n =~ ^[1-9][0-9]*$ ]]; then
    echo "error: --cores needs a whole number of cores, 1 or more" >&2
    exit 2
  fi
  have=$(nproc)
  if ((have < n + 2)); then
    echo "error: --cores $n needs at least $((n + 2)) cores ($n for the servers, 2 or more for the load clients); this machine gives the benchmark $have" >&2
    exit 2
  fi
done
scripts/install-deps.sh bench
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DECHO_BUILD_TESTS=OFF -DECHO_BUILD_BENCH=ON >/dev/null
cmake --build build-bench -j2
# 10,000 idle connections need that many descriptors on each side.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
# A normal user gets the network namespace inside a user namespace of its own, keeping its uid
# (the servers run as they would for that user) and, for `ip`, the namespace's capabilities.
ns=(unshare --net)
[[ $(id -u) == 0 ]] || ns=(unshare --user --map-current-user --net --keep-caps)
exec "${ns[@]}" bash -c 'ip link set lo up && exec node bench/bench.js "$@"' bench "$@"
