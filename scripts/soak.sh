#!/usr/bin/env bash
# The long-life check of the shipped program's memory: MINUTES of mixed and hostile traffic
# (tests/soak/soak_load.pl: requests good and bad, silent and stalled clients, byte-echo
# bursts, resets, large echoes and peers that vanish without a FIN) on both services, with a
# console (tests/soak/console_reader.pl) that leaves stdout or stderr unread for a while, in a
# private network namespace, the server and the load pinned to 2 cores. Every 10 s the
# server's resident and virtual size, threads and descriptors go to soak.tsv (plotted in
# soak.png); after the load the server idles until its threads and descriptors are back where
# they started, then 60 s more.
#   scripts/soak.sh MINUTES [--server PATH/TO/echo-server] [--out DIR] [--cores A,B]
# Without --server it builds the program in Release in build-soak/; the results go to DIR
# (build-soak/results by default); --cores picks the two cores (the last two by default). The
# goal, checked at the end (exit status 1 when it fails):
#   (a) the mean resident size of the last window of the load is within 5% of that of the
#       second window;
#   (b) the resident size after the load is within 2 MiB of the start (the sample taken once
#       the server listens, before any load).
# A window is 10 minutes. A run shorter than 20 minutes (the short form CI runs) has windows of a
# quarter of the run, too short for a mean that the connections of the moment do not move: there
# (a) is shown, and only (b) decides.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 MINUTES [--server PATH/TO/echo-server] [--out DIR] [--cores A,B]" >&2; exit 2; }
[[ $# -ge 1 && $1 =~ ^[0-9]+$ && $1 -ge 1 ]] || usage
minutes=$1
shift
server=
out=build-soak/results
cores=
while (($#)); do
  case "$1" in
    --server) server=${2:?}; shift 2 ;;
    --out) out=${2:?}; shift 2 ;;
    --cores) cores=${2:?}; shift 2 ;;
    *) usage ;;
  esac
done

if [[ ${ECHO_SOAK_INSIDE:-} != 1 ]]; then
  scripts/install-deps.sh soak
  if [[ -z $server ]]; then
    cmake -S . -B build-soak -DCMAKE_BUILD_TYPE=Release -DECHO_BUILD_TESTS=OFF >/dev/null
    cmake --build build-soak -j2 --target echo-server
    server=build-soak/echo-server
  fi
  [[ -x $server ]] || { echo "no program at $server" >&2; exit 2; }
  server=$(realpath "$server")
  mkdir -p "$out"
  out=$(realpath "$out")
  # As in bench/run.sh: a normal user gets the network namespace inside a user namespace.
  ns=(unshare --net)
  [[ $(id -u) == 0 ]] || ns=(unshare --user --map-current-user --net --keep-caps)
  exec "${ns[@]}" env ECHO_SOAK_INSIDE=1 bash -c 'ip link set lo up && exec "$0" "$@"' \
    "$0" "$minutes" --server "$server" --out "$out" ${cores:+--cores "$cores"}
fi

# Two cores of those this process may use: the last two.
[[ -n $cores ]] || cores=$(awk '/^Cpus_allowed_list/ {
  n = split($2, r, ","); for (i = 1; i <= n; i++) { m = split(r[i], b, "-"); for (c = b[1]; c <= b[m]; c++) l[k++] = c }
  print (k > 1 ? l[k - 2] "," l[k - 1] : l[0]) }' /proc/self/status)
load_seconds=$((minutes * 60))
tsv=$out/soak.tsv
fifo=$(mktemp -d)
server_pid= load_pid= reader_pid=
cleanup() {
  for p in $load_pid $server_pid $reader_pid; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$fifo"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# Peers that vanish: the load adds a client's port to this set, and its packets are dropped.
PATH=$PATH:/usr/sbin:/sbin nft -f - <<'EOF'
table inet soak {
  set vanished { type inet_service; flags timeout; }
  chain in {
    type filter hook input priority 0;
    tcp sport @vanished drop
    tcp dport @vanished drop
  }
}
EOF
export PATH=$PATH:/usr/sbin:/sbin SOAK_VANISH_SET=inet/soak/vanished

mkfifo "$fifo/out" "$fifo/err"
perl tests/soak/console_reader.pl "$fifo/out" "$fifo/err" "$load_seconds" "$out/console.txt" &
reader_pid=$!
taskset -c "$cores" "$server" >"$fifo/out" 2>"$fifo/err" &
server_pid=$!

listening() { [[ $(ss -Hltn '( sport = :5000 or sport = :5001 )' | wc -l) -ge 2 ]]; }
for _ in $(seq 600); do listening && break; kill -0 "$server_pid" || break; sleep 0.1; done
listening || { echo "the server did not start listening" >&2; exit 1; }

began=$(date +%s)
field() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$server_pid/status"; }
sample() {  # PHASE
  local files
  files=$(ls "/proc/$server_pid/fd" | wc -l)
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$(($(date +%s) - began))" "$1" "$(field VmRSS)" "$(field VmSize)" \
    "$(field Threads)" "$files" >>"$tsv"
}
printf 'seconds\tphase\trss_kib\tvsz_kib\tthreads\tfds\n' >"$tsv"
sleep 2
sample start
start_threads=$(field Threads)
start_files=$(ls "/proc/$server_pid/fd" | wc -l)

echo "soak: $minutes min of load on cores $cores; server $server (pid $server_pid); results in $out"
began=$(date +%s)
taskset -c "$cores" perl tests/soak/soak_load.pl 127.0.0.1 5000 5001 "$load_seconds" >"$out/load.txt" 2>&1 &
load_pid=$!
next=10
while kill -0 "$load_pid" 2>/dev/null; do
  sleep 1
  now=$(($(date +%s) - began))
  if ((now >= next)); then sample load; next=$((next + 10)); fi
done
load_status=0
wait "$load_pid" || load_status=$?
load_pid=
load_end=$(($(date +%s) - began))

# Idle: every connection over (3 minutes only end a hang), then a minute more.
for _ in $(seq 1800); do
  [[ $(field Threads) == "$start_threads" && $(ls "/proc/$server_pid/fd" | wc -l) == "$start_files" ]] && break
  sleep 0.1
done
for _ in 1 2 3 4 5 6; do sleep 10; sample idle; done

kill -TERM "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=
wait "$reader_pid" 2>/dev/null || true
reader_pid=

gnuplot <<EOF || echo "gnuplot failed: no plot" >&2
set terminal pngcairo size 1200,900 font "sans,10"
set output "$out/soak.png"
set datafile separator "\t"
set key top left
set multiplot layout 2,1 title "echo-server soak: $minutes min of mixed load on 2 cores, then idle"
set xlabel "minutes"
set ylabel "MiB resident"
set y2label "GiB virtual"
set ytics nomirror
set y2tics
set arrow from $load_end/60.0, graph 0 to $load_end/60.0, graph 1 nohead dt 2
plot "$tsv" every ::1 using (\$1/60):(\$3/1024) with linespoints pt 7 ps 0.4 title "resident (MiB)", \
     "$tsv" every ::1 using (\$1/60):(\$4/1048576) axes x1y2 with lines title "virtual (GiB)"
set ylabel "count"
unset y2label
unset y2tics
set ytics mirror
set logscale y
plot "$tsv" every ::1 using (\$1/60):5 with lines title "threads", \
     "$tsv" every ::1 using (\$1/60):6 with lines title "descriptors"
unset multiplot
EOF

window=$((minutes >= 20 ? 600 : load_seconds / 4))
awk -F'\t' -v w="$window" -v total="$load_seconds" -v load_status="$load_status" -v short=$((minutes < 20)) '
  NR == 1 { next }
  $2 == "start" { start = $3 }
  $2 == "load" && $1 >= w && $1 < 2 * w { second += $3; ns++ }
  $2 == "load" && $1 >= total - w { last += $3; nl++ }
  $2 == "load" { if ($4 > vmax) vmax = $4; if ($5 > tmax) tmax = $5 }
  $2 == "idle" { after = $3; athreads = $5; afds = $6 }
  END {
    if (!ns || !nl) { print "too few samples for the goal"; exit 1 }
    second /= ns; last /= nl
    growth = (last - second) / second * 100
    a = growth <= 5 && growth >= -5
    b = after - start <= 2048
    printf "start %d KiB; mean of minutes %.1f-%.1f: %.0f KiB; of the last %.1f min: %.0f KiB (%+.1f%%); after the load %d KiB (%+d KiB), %d threads, %d descriptors; peak %d threads, %.0f MiB virtual\n",
      start, w / 60, 2 * w / 60, second, w / 60, last, growth, after, after - start, athreads, afds, tmax, vmax / 1024
    printf "goal (a) last window within 5%% of the second: %s\n", a ? "met" : short ? "not met (a short run: shown only)" : "NOT MET"
    if (short) a = 1
    printf "goal (b) after the load within 2 MiB of the start: %s\n", b ? "met" : "NOT MET"
    if (load_status != 0) print "the load reported exchanges that were not echoed exactly (see load.txt)"
    exit !(a && b)
  }' "$tsv" | tee "$out/goal.txt"
status=${PIPESTATUS[0]}
cat "$out/load.txt" "$out/console.txt"
exit "$status"
