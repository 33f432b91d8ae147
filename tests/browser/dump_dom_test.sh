#!/usr/bin/env bash
# Headless Chromium loads a GET from the echo server and prints the DOM it built.
# Usage: dump_dom_test.sh PATH/TO/echo-server
set -u
server=${1:?usage: dump_dom_test.sh PATH/TO/echo-server}
chromium=${CHROMIUM:-/usr/bin/chromium}

work=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]]; then kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$server" >"$work/out" 2>"$work/err" &
pid=$!
ready=
for _ in $(seq 3000); do  # a minute at least: only ends a hang
  if (exec 3<>/dev/tcp/127.0.0.1/5000) 2>/dev/null; then ready=1; break; fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.02
done
if [[ -z $ready ]]; then
  echo "FAIL: the server did not start listening"; cat "$work/out" "$work/err"; exit 1
fi

# A fresh profile, and nothing that reaches beyond this machine. The browser's home, config,
# caches and runtime folder are in $work too (it writes crash report settings and dconf's cache
# there even with a profile of its own), and it reports no crashes.
mkdir -m 700 "$work/home" "$work/run"
timeout 60 env HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache" \
  XDG_DATA_HOME="$work/home/.local/share" XDG_RUNTIME_DIR="$work/run" \
  "$chromium" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --disable-crash-reporter --disable-breakpad \
  --user-data-dir="$work/profile" --dump-dom 'http://127.0.0.1:5000/status?id=7' \
  >"$work/dom" 2>"$work/chromium.log"
status=$?

passed=0
failed=0
if [[ $status -ne 0 ]]; then
  failed=$((failed + 1)); echo "FAIL: chromium exited with $status"; tail -20 "$work/chromium.log"
fi
# The two echo lines make the whole body; the HTML parser turns each CR LF into LF.
printf '<html><head></head><body>Your Path: /status\nYour Data: id=7\n</body></html>\n' >"$work/expected"
if cmp -s "$work/expected" "$work/dom"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL: DOM"; fi
# The access log line leaves a few milliseconds after the response: wait for it (a minute
# only ends a hang).
for _ in $(seq 3000); do
  grep -qF '"GET /status?id=7 HTTP/1.1" 200 -' "$work/err" && break
  sleep 0.02
done
if grep -qF '"GET /status?id=7 HTTP/1.1" 200 -' "$work/err"; then
  passed=$((passed + 1))
else
  failed=$((failed + 1)); echo "FAIL: no access log line for the browser's request"; cat "$work/err"
fi
if [[ $failed -ne 0 ]]; then echo "DOM:"; cat "$work/dom"; fi
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
