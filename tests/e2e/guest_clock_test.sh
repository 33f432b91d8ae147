#!/usr/bin/env bash
# The 32-bit Windows program with its machine's clock past 2038 (signed 32-bit seconds end in
# January 2038): the Date header and the access log must show the year the clock shows.
# Usage: guest_clock_test.sh LAUNCHER EXE YEAR-MONTH-DAY
# LAUNCHER is scripts/win32-guest.sh; run it in a network namespace of its own (netns_run).
set -euo pipefail
launcher=${1:?usage: guest_clock_test.sh LAUNCHER EXE DATE}
exe=${2:?usage: guest_clock_test.sh LAUNCHER EXE DATE}
day=${3:?usage: guest_clock_test.sh LAUNCHER EXE DATE}
year=${day%%-*}

work=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]]; then kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "stdout:"; cat "$work/out"; echo "stderr:"; cat "$work/err"; exit 1; }

# The guest's clock at noon that day; wait until the HTTP port is forwarded.
ECHO_GUEST_CLOCK=$(date -u -d "${day}T12:00:00Z" +%s) "$launcher" run "$exe" >"$work/out" 2>"$work/err" &
pid=$!
listening() { grep -q '^ *[0-9]*: 0100007F:1388 00000000:0000 0A ' /proc/net/tcp; }
for _ in $(seq 3000); do
  listening && break
  kill -0 "$pid" 2>/dev/null || fail "the guest ended"
  sleep 0.1
done
listening || fail "port 5000 was not forwarded in time"

curl -sS -i --max-time 60 'http://127.0.0.1:5000/late?y=1' >"$work/response" || fail "curl failed"
date_line=$(grep -m1 '^Date: ' "$work/response" | tr -d '\r')
echo "response: $date_line"
for _ in $(seq 600); do grep -q '"GET /late?y=1 HTTP/1.1" 200 -' "$work/err" && break; sleep 0.1; done
log_line=$(grep -m1 'GET /late' "$work/err" | tr -d '\r' || true)
echo "access log: $log_line"
[[ $date_line =~ ^Date:\ [A-Z][a-z]{2},\ [0-9]{2}\ [A-Z][a-z]{2}\ $year\ [0-9:]{8}\ GMT$ ]] || fail "the Date header does not show $year"
[[ $log_line =~ ^10\.0\.2\.2\ -\ -\ \[[0-9]{2}/[A-Z][a-z]{2}/$year\ [0-9:]{8}\]\  ]] || fail "the access log does not show $year"
echo "1 passed, 0 failed"
