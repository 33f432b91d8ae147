#!/usr/bin/env bash
# The echo server as curl and nc see it. Usage: curl_nc_test.sh PATH/TO/echo-server
set -u
server=${1:?usage: curl_nc_test.sh PATH/TO/echo-server}

work=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]]; then kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
check() {  # NAME EXPECTED-FILE GOT-FILE
  if cmp -s "$2" "$3"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $1"
    echo "  expected: $(od -c "$2" | head -20)"
    echo "  got:      $(od -c "$3" | head -20)"
  fi
}
expect() {  # NAME EXPECTED-BYTES GOT-FILE
  printf '%s' "$2" >"$work/expected"
  check "$1" "$work/expected" "$3"
}
# Console lines leave a few milliseconds after what they tell of: waits until FILE has COUNT
# lines matching PATTERN (a minute only ends a hang).
wait_for_lines() {  # FILE PATTERN COUNT
  for _ in $(seq 3000); do
    (($(grep -c -- "$2" "$1") >= $3)) && return
    sleep 0.02
  done
}

"$server" >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 3000); do  # a minute at least: only ends a hang
  nc -z 127.0.0.1 5000 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.02
done
if ! nc -z 127.0.0.1 5000 2>/dev/null; then
  echo "FAIL: the server did not start listening"; cat "$work/out" "$work/err"; exit 1
fi

# curl GET: escapes and the query are echoed as sent.
curl -sS --max-time 60 -D "$work/head" -o "$work/body" 'http://127.0.0.1:5000/a%20b/c?q=1%202&x=y'
expect "curl GET body" $'Your Path: /a%20b/c\r\nYour Data: q=1%202&x=y\r\n' "$work/body"
head -n1 "$work/head" >"$work/status"
expect "curl GET status line" $'HTTP/1.0 200 OK\r\n' "$work/status"
grep -i '^content-type:' "$work/head" >"$work/ctype"
expect "curl GET content type" $'Content-type: text/html; charset=UTF-8\r\n' "$work/ctype"

# curl POST of UTF-8: both lengths count bytes (你好 is 6 of them), and the query is dropped.
curl -sS --max-time 60 -v -D "$work/head" -o "$work/body" -H 'Content-Type: text/plain; charset=utf-8' \
  --data-binary '你好' 'http://127.0.0.1:5000/post?dropped=1' 2>"$work/trace"
expect "curl POST body" $'Your Path: /post\r\nYour Data: 你好\r\n' "$work/body"
grep -i '^> content-length:' "$work/trace" | tr -d '\r' >"$work/sent-length"
expect "curl POST request length" $'> Content-Length: 6\n' "$work/sent-length"
grep -i '^content-length:' "$work/head" >"$work/length"
expect "curl POST response length" $'Content-Length: 37\r\n' "$work/length"
printf '%s' "$(LC_ALL=C wc -c <"$work/body")" >"$work/size"
expect "curl POST body size in bytes" "37" "$work/size"

# Access log lines for both requests.
wait_for_lines "$work/err" '" 200 -$' 2
sed -E 's/\[[0-9]{2}\/[A-Z][a-z]{2}\/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\]/[TIME]/' "$work/err" >"$work/log"
expect "access log" '127.0.0.1 - - [TIME] "GET /a%20b/c?q=1%202&x=y HTTP/1.1" 200 -
127.0.0.1 - - [TIME] "POST /post?dropped=1 HTTP/1.1" 200 -
' "$work/log"

# nc on the TCP echo: a line, then a block larger than the server's 1 KiB reads.
printf 'abc\n' | timeout 60 nc -N -w 30 127.0.0.1 5001 >"$work/echo"
expect "nc echo line" $'abc\n' "$work/echo"
head -c 200000 /dev/urandom >"$work/block"
timeout 60 nc -N -w 30 127.0.0.1 5001 <"$work/block" >"$work/echo"
check "nc echo block" "$work/block" "$work/echo"

# nc with an HTTP/0.9 simple request: the body comes alone, no status line or headers.
printf 'GET /path?q=1\r\n' | timeout 60 nc -N -w 30 127.0.0.1 5000 >"$work/simple"
expect "nc simple request" $'Your Path: /path\r\nYour Data: q=1\r\n' "$work/simple"

wait_for_lines "$work/out" '^new connect$' 2
grep -c '^new connect$' "$work/out" >"$work/connects"
expect "one new connect line per nc connection" $'2\n' "$work/connects"

if ! kill -0 "$pid" 2>/dev/null; then
  failed=$((failed + 1)); echo "FAIL: the server is gone"
fi
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
