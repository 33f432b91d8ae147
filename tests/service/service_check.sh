#!/usr/bin/env bash
# The package's service, checked inside a machine where systemd is process 1 (run there by
# scripts/service-ci.sh): installed neither enabled nor started; enabled and started, it serves
# both echoes and logs to the journal; the hardening is in effect and systemd-analyze rates its
# exposure 2.0 or lower; killed, it is restarted; a stop ends it by SIGTERM, idle and while it
# holds 10,000 byte-echo connections; a purge leaves nothing of it.
#   service_check.sh DIR   DIR holds echo-server.deb and hold_connections.pl
# Environment: ECHO_SERVICE_CONNECTIONS  connections held at once (default 10000)
set -euo pipefail
job=$1
unit=echo-server.service
connections=${ECHO_SERVICE_CONNECTIONS:-10000}
tmp=$(mktemp -d)
holder=""
cleanup() {
  [[ -z $holder ]] || { kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null; } || true
  rm -rf "$tmp"
}
trap cleanup EXIT

step() { echo; echo "== $*"; }
die() {
  echo "error: $*" >&2
  journalctl -u "$unit" -a --no-pager -n 40 >&2 || true
  exit 1
}
prop() { systemctl show -P "$1" "$unit"; }
# Waits for a state; the bound only ends a hang.
wait_for() {  # wait_for SECONDS WHAT COMMAND...
  local limit=$1 what=$2 i
  shift 2
  for ((i = 0; i < limit * 10; i++)); do "$@" && return 0; sleep 0.1; done
  die "$what: not within $limit s"
}
listening() { [[ -n $(ss -Hltn "sport = :$1") ]]; }
both_listening() { listening 5000 && listening 5001; }
in_journal() { journalctl -u "$unit" -a -o cat --no-pager | grep -qF -- "$1"; }
serves() {  # serves PATH: a GET and a byte echo
  local body
  body=$(curl -sS -m 10 "http://127.0.0.1:5000$1?x=1")
  [[ $body == "Your Path: $1"$'\r\nYour Data: x=1\r' ]] || die "GET $1: $(cat -v <<<"$body")"
  [[ $(printf abc | nc -N -w 10 127.0.0.1 5001) == abc ]] || die "no byte echo"
}
status_of() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$2/status"; }
stop_ends_by_sigterm() {
  local begin took how
  begin=$(date +%s%N)
  systemctl stop "$unit"
  took=$((($(date +%s%N) - begin) / 1000000))
  how="$(prop ExecMainCode) $(prop ExecMainStatus) $(prop Result)"
  echo "stopped in $took ms; main process: code, status, result: $how"
  # Ended by SIGTERM itself (status 15), not by the SIGKILL that follows TimeoutStopSec.
  [[ $how == "2 15 success" ]] || die "the service did not end by SIGTERM"
  ! listening 5000 && ! listening 5001 || die "a port still listens"
}

step "install"
dpkg -i "$job/echo-server.deb" >/dev/null
mapfile -t files < <(dpkg-query -L echo-server | while read -r f; do [[ -f $f ]] && echo "$f"; done)
echo "installed: ${files[*]}"
enabled=$(systemctl is-enabled "$unit" || true)
active=$(systemctl is-active "$unit" || true)
echo "is-enabled: $enabled, is-active: $active"
[[ $enabled == disabled && $active == inactive ]] || die "the package enabled or started the service"
report=$(systemd-analyze verify "$unit" 2>&1) || die "systemd-analyze verify: $report"
[[ -z $report ]] || die "systemd-analyze verify: $report"
echo "systemd-analyze verify: no complaint"

step "systemctl enable --now"
systemctl enable --now "$unit"
[[ $(systemctl is-enabled "$unit") == enabled ]] || die "not enabled"
wait_for 30 "ports 5000 and 5001 listening" both_listening
pid=$(prop MainPID)
serves /service
echo "pid $pid served a GET and a byte echo"

step "journal"
access='"GET /service?x=1 HTTP/1.1" 200 -'
wait_for 30 "the access line in the journal" in_journal "$access"
wait_for 30 "new connect in the journal" in_journal "new connect"
in_journal "准备就绪，等待客户端接入" || die "no banner in the journal"
journalctl -u "$unit" -a --no-pager

step "hardening in effect"
uid=$(status_of Uid "$pid")
echo "user: $uid (dynamic); $(grep -E '^(NoNewPrivs|CapEff|CapBnd|Seccomp):' "/proc/$pid/status" | xargs)"
((uid != 0)) || die "runs as root"
[[ $(status_of NoNewPrivs "$pid") == 1 && $(status_of CapBnd "$pid") == 0000000000000000 &&
  $(status_of CapEff "$pid") == 0000000000000000 && $(status_of Seccomp "$pid") == 2 ]] ||
  die "no new privileges, no capabilities and a system call filter expected"
nofile=$(awk '/^Max open files/ { print $4 " " $5 }' "/proc/$pid/limits")
echo "open files: $nofile (soft hard); TasksMax: $(prop TasksMax)"
[[ $nofile == "16384 16384" && $(prop TasksMax) == 16384 ]] || die "limits"

step "systemd-analyze security"
report=$(systemd-analyze security --no-pager "$unit")
grep '✗' <<<"$report" || true
overall=$(grep 'Overall exposure level' <<<"$report")
echo "$overall"
exposure=$(sed -n 's/.*: \([0-9.]*\) .*/\1/p' <<<"$overall")
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 2.0) }' || die "exposure ${exposure:-unread} is over 2.0"

step "restart on failure"
restarts=$(prop NRestarts)
kill -KILL "$pid"
restarted() { [[ $(prop NRestarts) == $((restarts + 1)) && $(prop ActiveState) == active && $(prop MainPID) != "$pid" ]]; }
wait_for 30 "a restart after SIGKILL" restarted
wait_for 30 "ports 5000 and 5001 listening again" both_listening
pid=$(prop MainPID)
serves /again
echo "killed by SIGKILL, restarted as pid $pid, serves"

step "systemctl stop, then start"
stop_ends_by_sigterm
systemctl start "$unit"
wait_for 30 "ports 5000 and 5001 listening again" both_listening
pid=$(prop MainPID)

step "$connections byte-echo connections at once"
ulimit -n $((connections + 1024))
perl "$job/hold_connections.pl" 127.0.0.1 5001 "$connections" >"$tmp/held" 2>&1 &
holder=$!
holding() {
  grep -q '^held' "$tmp/held" && return 0
  kill -0 "$holder" 2>/dev/null || die "the client ended: $(cat "$tmp/held")"
  return 1
}
started=$SECONDS
wait_for 900 "$connections connections held" holding
threads=$(status_of Threads "$pid")
descriptors=$(find "/proc/$pid/fd" -mindepth 1 | wc -l)
echo "held in $((SECONDS - started)) s; the service has $threads threads, $descriptors descriptors"
tasks=$(prop TasksCurrent)
if [[ $tasks =~ ^[0-9]+$ ]]; then
  echo "systemd counts $tasks tasks against TasksMax"
else
  echo "systemd counts no tasks here (no pids controller in this machine): TasksMax is not enforced"
fi
((threads > connections && descriptors > connections)) || die "a thread and a descriptor per connection expected"
serves /loaded

step "systemctl stop, with the connections open"
stop_ends_by_sigterm
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true
holder=""

step "purge"
dpkg -P echo-server >/dev/null
state=$(dpkg-query -W -f='${Status}' echo-server 2>/dev/null || true)
[[ -z $state || $state == *not-installed ]] || die "dpkg still has echo-server: $state"
for f in "${files[@]}" /usr/share/doc/echo-server; do [[ ! -e $f ]] || die "left behind: $f"; done
left=$(find /etc/systemd /var/lib/systemd /var/lib/private /run/systemd/system -name '*echo-server*' 2>/dev/null || true)
[[ -z $left ]] || die "left behind: $left"
[[ $(prop LoadState) == not-found ]] || die "systemd still knows the unit: $(prop LoadState)"
echo "purged: no file, link or unit of it is left"
