#!/usr/bin/env bash
# End-to-end checks of the echo program as a black box: banner bytes, TCP and HTTP echo,
# refusals, ports already taken, peers that reset. Each case starts the program afresh in
# a network namespace of its own, so the fixed ports meet no other program.
#
#   ECHO_SERVER_CMD    starts the program (required), e.g. "wine64 /path/echo-server.exe"
#   ECHO_LINE_END      its console line end: crlf (default) or lf
#   ECHO_ADDR_IN_USE   error number of a bind to a taken port (default 10048)
#   ECHO_CONN_RESET    error number of a receive from a reset peer (default 10054)
#   ECHO_CASE_CLEANUP  shell command run at the end of each case inside its namespace
#
# Needs root (unshare -n), ip (iproute2), curl, nc (netcat-openbsd) and perl.
set -euo pipefail

: "${ECHO_SERVER_CMD:?set ECHO_SERVER_CMD to the command that starts the program}"
ECHO_LINE_END=${ECHO_LINE_END:-crlf}
ECHO_ADDR_IN_USE=${ECHO_ADDR_IN_USE:-10048}
ECHO_CONN_RESET=${ECHO_CONN_RESET:-10054}
ECHO_CASE_CLEANUP=${ECHO_CASE_CLEANUP:-}

readonly CASES=(serving peer-reset restart tcp-port-taken http-port-taken)
readonly START_TIMEOUT_S=30  # a cold Wine start includes its server

case $ECHO_LINE_END in
  crlf) EOL=$'\r\n' ;;
  lf) EOL=$'\n' ;;
  *) echo "ECHO_LINE_END must be crlf or lf" >&2; exit 2 ;;
esac
readonly BANNER=$'\r\n\r\nTCP Server 监听端口：5001\r\nHTTP Server监听端口：5000\r\n准备就绪，等待客户端接入......\r\n\r\n'"$EOL"
readonly TCP_TAKEN="端口5001被占用，请关闭5001端口并重启本软件"
readonly HTTP_TAKEN="端口5000被占用，请关闭5000端口并重启本软件"

# ---- per-case state and helpers -------------------------------------------------------

work=""
server_pid=""
holder_pid=""
failures=0

pass() { echo "  ok    $1"; }
fail() { echo "  FAIL  $1"; failures=$((failures + 1)); }
check() {  # check NAME COMMAND...: records the outcome and goes on
  local name=$1; shift
  if "$@"; then pass "$name"; else fail "$name"; fi
}
require() {  # require NAME COMMAND...: as check, but false when it fails
  local name=$1; shift
  if "$@"; then pass "$name"; else fail "$name"; return 1; fi
}
# The file holds exactly these bytes.
same_bytes() { cmp -s "$1" <(printf '%s' "$2"); }
starts_with_banner() { cmp -s -n "$(printf '%s' "$BANNER" | wc -c)" "$1" <(printf '%s' "$BANNER"); }
matches() { [[ $1 =~ $2 ]]; }

start_server() {
  sh -c "exec $ECHO_SERVER_CMD" </dev/null >"$work/out" 2>"$work/err" &
  server_pid=$!
}

stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}

alive() { kill -0 "$server_pid" 2>/dev/null; }
ports_open() { wait_port 5001 && wait_port 5000; }

wait_port() {  # wait_port PORT: true once something listens there
  local deadline=$((SECONDS + START_TIMEOUT_S))
  until nc -z 127.0.0.1 "$1" 2>/dev/null; do
    ((SECONDS < deadline)) && alive || return 1
    sleep 0.1
  done
}

wait_output() {  # wait_output TEXT: true once the program's stdout holds TEXT
  local deadline=$((SECONDS + START_TIMEOUT_S))
  until grep -qF -- "$1" "$work/out"; do
    ((SECONDS < deadline)) && alive || return 1
    sleep 0.1
  done
}

time_wait_on() {  # the OS may take a moment to finish the close
  local i
  for i in $(seq 30); do
    ss -Htan state time-wait "( sport = :$1 )" | grep -q . && return 0
    sleep 0.1
  done
  return 1
}

# Holds a port with a plain Linux listener, as another program would.
hold_port() {
  nc -l 0.0.0.0 "$1" </dev/null >/dev/null &
  holder_pid=$!
  wait_port_held "$1"
}
wait_port_held() {
  local i
  for i in $(seq 50); do
    ss -Hltn "sport = :$1" | grep -q . && return 0
    sleep 0.1
  done
  return 1
}

tcp_echo() { nc -N -w 5 127.0.0.1 5001; }
http_raw() { nc -N -w 5 127.0.0.1 5000; }
http_get() { curl -sS --max-time 5 -o "$work/body" -w '%{http_code}' "http://127.0.0.1:5000$1"; }

# Sends stdin to the port, then resets the connection (SO_LINGER 0) instead of closing it.
send_then_reset() {
  perl -MSocket -e '
    alarm 10;
    socket(my $s, PF_INET, SOCK_STREAM, 0) or die "socket: $!";
    connect($s, sockaddr_in($ARGV[0], inet_aton("127.0.0.1"))) or die "connect: $!";
    my $data = do { local $/; <STDIN> };
    defined send($s, $data, 0) or die "send: $!";
    select undef, undef, undef, 0.3;  # let the program start on it
    setsockopt($s, SOL_SOCKET, SO_LINGER, pack("ii", 1, 0)) or die "SO_LINGER: $!";
    close $s;' "$1"
}

# The program's stdout after the banner, one line per entry, line ends removed.
lines_after_banner() {
  tail -c +$(($(printf '%s' "$BANNER" | wc -c) + 1)) "$work/out" | sed "s/${EOL%$'\n'}\$//"
}

finish_case() {
  if [[ -n $server_pid ]]; then stop_server; fi
  if [[ -n $holder_pid ]]; then kill "$holder_pid" 2>/dev/null || true; wait "$holder_pid" 2>/dev/null || true; fi
  if [[ -n $ECHO_CASE_CLEANUP ]]; then sh -c "$ECHO_CASE_CLEANUP" || true; fi
  if ((failures)); then
    echo "  --- stdout:"; cat -A "$work/out" 2>/dev/null | head -40
    echo "  --- stderr:"; cat -A "$work/err" 2>/dev/null | head -40
  fi
  rm -rf "$work"
}

# ---- cases --------------------------------------------------------------------------

case_serving() {
  start_server
  require "TCP and HTTP ports open" ports_open || return
  check "banner bytes" starts_with_banner "$work/out"

  printf 'hello\n中文\n' >"$work/small"
  head -c 70000 /dev/urandom >"$work/large"  # many 1 KiB rounds, bytes of every value
  local f
  for f in small large; do
    tcp_echo <"$work/$f" >"$work/$f.back" || true
    check "TCP echo, $f" cmp -s "$work/$f" "$work/$f.back"
  done

  local code
  code=$(http_get '/a/b?x=1&y=%E4') || true
  check "GET path and query" [ "$code" = 200 ]
  check "GET body" same_bytes "$work/body" $'Your Path: /a/b\r\nYour Data: x=1&y=%E4\r\n'
  http_get '/plain' >/dev/null || true
  check "GET without query" same_bytes "$work/body" $'Your Path: /plain\r\nYour Data: \r\n'
  code=$(curl -sS --max-time 5 -o "$work/body" -w '%{http_code}' --data-binary '中文 body' "http://127.0.0.1:5000/form?ignored") || true
  check "POST status" [ "$code" = 200 ]
  check "POST body" same_bytes "$work/body" $'Your Path: /form\r\nYour Data: 中文 body\r\n'

  printf 'GET /raw?q HTTP/1.0\r\n\r\n' | http_raw >"$work/resp" || true
  check "GET response head" grep -q $'^Content-Length: 31\r$' "$work/resp"
  check "GET response status" grep -q $'^HTTP/1.0 200 OK\r$' "$work/resp"

  local request want
  while IFS='|' read -r request want; do
    printf "$request" | http_raw >"$work/resp" || true
    check "refusal: ${request%%\\r*} -> $want" grep -qF "HTTP/1.0 $want" <(head -n 1 "$work/resp")
  done <<'EOF'
HEAD / HTTP/1.0\r\n\r\n|501 Not Implemented
GET / HTTP/2.0\r\n\r\n|505 HTTP Version Not Supported
garbage\r\n\r\n|400 Bad Request
EOF

  check "access log line with console line end" \
    grep -qE "^127\.0\.0\.1 - - \[[^]]+\] \"GET /plain HTTP/1\.1\" 200 -${EOL%$'\n'}\$" "$work/err"
  check "still running" alive
}

case_peer_reset() {
  start_server
  require "TCP and HTTP ports open" ports_open || return
  printf 'GET /cut HTTP/1.0\r\nHost: x\r\n' | send_then_reset 5000 || true
  printf 'POST /cut HTTP/1.0\r\nContent-Length: 100000\r\n\r\npart' | send_then_reset 5000 || true
  head -c 300000 /dev/zero | send_then_reset 5001 || true
  sleep 0.5
  check "running after resets" alive
  check "reset reported by number" grep -q "recv: error $ECHO_CONN_RESET\b" "$work/err"
  check "echo handler reports its failure" grep -qE "(recv|send): error [0-9]+" "$work/out"
  http_get '/again' >/dev/null || true
  check "HTTP served after resets" same_bytes "$work/body" $'Your Path: /again\r\nYour Data: \r\n'
  check "TCP served after resets" [ "$(printf 'again\n' | tcp_echo)" = again ]
}

# A restart binds at once, although the last run's connections are still in TIME_WAIT.
case_restart() {
  start_server
  require "TCP and HTTP ports open" ports_open || return
  # nc waits for the server to close first, so the server's side is left in TIME_WAIT.
  printf 'GET /first HTTP/1.0\r\n\r\n' | timeout 5 nc 127.0.0.1 5000 >/dev/null || true
  printf 'first\n' | tcp_echo >/dev/null || true
  stop_server
  check "HTTP connection left in TIME_WAIT" time_wait_on 5000
  mv "$work/out" "$work/out.first"
  start_server
  require "restarted: TCP and HTTP ports open" ports_open || return
  check "no bind error" bash -c '! grep -q "bind:" "$1"' - "$work/out"
  http_get '/second' >/dev/null || true
  check "HTTP served" same_bytes "$work/body" $'Your Path: /second\r\nYour Data: \r\n'
  check "TCP served" [ "$(printf 'second\n' | tcp_echo)" = second ]
}

case_tcp_port_taken() {
  require "5001 held by another program" hold_port 5001 || return
  start_server
  require "message shown" wait_output "$TCP_TAKEN" || return
  check "banner bytes" starts_with_banner "$work/out"
  mapfile -t lines < <(lines_after_banner)
  check "bind error by number" matches "${lines[0]-}" "^bind: error $ECHO_ADDR_IN_USE(:|\$)"
  check "then the 5001 message, alone" [ "${lines[1]-}|${#lines[@]}" = "$TCP_TAKEN|2" ]
  sleep 1
  check "still running" alive
}

case_http_port_taken() {
  require "5000 held by another program" hold_port 5000 || return
  start_server
  require "message shown" wait_output "$HTTP_TAKEN" || return
  mapfile -t lines < <(lines_after_banner)
  check "bind error by number" matches "${lines[0]-}" "^bind: error $ECHO_ADDR_IN_USE(:|\$)"
  check "then the 5000 message" [ "${lines[1]-}" = "$HTTP_TAKEN" ]
  check "TCP echo still served" [ "$(printf 'still\n' | tcp_echo)" = still ]
  check "still running" alive
}

# ---- driver -------------------------------------------------------------------------

if [[ ${1-} == --case ]]; then
  ip link set lo up
  work=$(mktemp -d)
  trap finish_case EXIT
  "case_${2//-/_}"
  exit $((failures > 0))
fi

if [[ $EUID -ne 0 ]]; then
  echo "needs root for its network namespaces (unshare -n)" >&2
  exit 2
fi
failed=()
for name in "${CASES[@]}"; do
  start=$SECONDS
  echo "case $name"
  if ! unshare -n -- bash "$0" --case "$name"; then failed+=("$name"); fi
  echo "  ($((SECONDS - start)) s)"
done
if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all ${#CASES[@]} cases passed"
