#!/usr/bin/env bash
# Runs the test suite of scripts/test.sh again and again, on a quiet machine and on one kept
# busy, and reports each run: a test that waits on a guess fails here sooner or later.
#   stress-tests.sh [quiet|loaded|both] [RUNS]     (default: both 20)
# quiet:  ctest -j2, as scripts/test.sh runs it.
# loaded: while twice as many busy loops as cores run (`yes`), ctest -j at twice the cores.
# Each run is bounded by STRESS_RUN_MINUTES (default 40), all of them by STRESS_MAX_MINUTES
# (default 240): runs that would start later are not made, and the report says so. Logs go to
# build/stress/<mode>-<n>.log. Exits 1 when a run failed or not every run was made.
set -euo pipefail
cd "$(dirname "$0")/.."

modes="${1:-both}"
runs="${2:-20}"
run_minutes="${STRESS_RUN_MINUTES:-40}"
max_minutes="${STRESS_MAX_MINUTES:-240}"
case "$modes" in
  quiet | loaded) ;;
  both) modes="quiet loaded" ;;
  *) echo "usage: $0 [quiet|loaded|both] [RUNS]" >&2; exit 2 ;;
esac
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "RUNS must be a positive number" >&2; exit 2; }

# Built once, as scripts/test.sh builds.
scripts/install-deps.sh test
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DECHO_BUILD_TESTS=ON >/dev/null
cmake --build build -j2
scripts/browser-packages.sh

cores=$(nproc)
logs=build/stress
mkdir -p "$logs"

# What this script started, by pid: the busy loops and the running suite (timeout, which
# passes a signal on to ctest's process group). Ended however the script ends.
hogs=()
runner=""
stop_hogs() {
  if ((${#hogs[@]})); then
    kill "${hogs[@]}" 2>/dev/null || true
    wait "${hogs[@]}" 2>/dev/null || true  # their status is that of the kill
  fi
  hogs=()
  return 0
}
stop_all() {
  if [[ -n "$runner" ]]; then
    kill "$runner" 2>/dev/null || true
    wait "$runner" 2>/dev/null || true
  fi
  stop_hogs
}
trap stop_all EXIT
trap 'exit 130' INT TERM

ends_at=$((SECONDS + max_minutes * 60))
failed=0
missing=0
summary=()
for mode in $modes; do
  jobs=2
  if [[ "$mode" == loaded ]]; then
    jobs=$((2 * cores))
    for _ in $(seq "$jobs"); do
      yes >/dev/null &
      hogs+=($!)
    done
  fi
  streak=0 best=0 passes=0 times=()
  for n in $(seq "$runs"); do
    if ((SECONDS >= ends_at)); then
      echo "$mode: time is up after $((n - 1)) of $runs runs"
      missing=$((missing + runs - n + 1))
      break
    fi
    log="$logs/$mode-$n.log"
    start=$SECONDS
    status=0
    # timeout ends ctest's whole process group, and only that, when a run hangs.
    timeout --kill-after=30 "$((run_minutes * 60))" ctest --test-dir build --output-on-failure -j"$jobs" >"$log" 2>&1 &
    runner=$!
    wait "$runner" || status=$?
    runner=""
    took=$((SECONDS - start))
    times+=("$took")
    leak=$(sed -nE 's/.*Test +#[0-9]+: (Leaks\.[A-Za-z]+) .*Passed +([0-9.]+) sec.*/\1 \2 s/p' "$log" | paste -sd, - | sed 's/,/, /g')
    if ((status == 0)); then
      passes=$((passes + 1)) streak=$((streak + 1))
      ((streak > best)) && best=$streak
      echo "$mode run $n/$runs: pass, $took s (leak tests: ${leak:-not run})"
    else
      failed=$((failed + 1)) streak=0
      names=$(sed -n '/The following tests FAILED:/,$p' "$log" | sed -nE 's/^[[:space:]]+[0-9]+ - ([^ ]+) .*/\1/p' | paste -sd' ' -)
      ((status == 124 || status == 137)) && names="${names:+$names }(run stopped after $run_minutes min)"
      echo "$mode run $n/$runs: FAIL, $took s: ${names:-see $log} (log: $log)"
    fi
  done
  stop_hogs
  summary+=("$mode: $passes of ${#times[@]} runs passed, at most $best in a row; seconds: ${times[*]:-none}")
done

echo
printf '%s\n' "${summary[@]}"
((failed == 0 && missing == 0))
