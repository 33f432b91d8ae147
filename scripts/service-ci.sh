#!/usr/bin/env bash
# The Debian package's service where systemd runs as process 1: a Debian 12 amd64 root file
# system with systemd (mmdebstrap), booted with systemd-nspawn, with no network but its own
# loopback. tests/service/service_check.sh runs in it: it installs the package, enables and
# starts the service, uses both echoes, reads the journal, prints the hardening in effect and
# the exposure systemd-analyze gives, holds 10,000 byte-echo connections, stops the service
# and purges the package.
#
#   service-ci.sh [DEB]   default: dist/echo-server_VERSION-1_amd64.deb
#
# The root file system is built once into $ECHO_SERVICE_CACHE (default
# /var/cache/echo-server/systemd-root) and kept: each boot sees it read-only under a layer in
# memory (an overlay), so a run, even one that is killed, leaves it as it was. It counts
# only once its "ready" file names the recipe below; a change to the recipe, or
# ECHO_SERVICE_REBUILD=1, builds it anew. ECHO_SERVICE_CONNECTIONS: the connections held at
# once (default 10000). Run as root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

cache=${ECHO_SERVICE_CACHE:-/var/cache/echo-server/systemd-root}
suite=bookworm

log() { echo "service-ci: $*" >&2; }
die() { log "error: $*"; exit 1; }

# ---- root file system ---------------------------------------------------------------

# systemd and what the check uses: the clients, ss, man (systemd-analyze verify reads the
# unit's Documentation= page).
build_root() {
  local work started
  started=$SECONDS
  mkdir -p "$(dirname "$cache")"
  # Built beside the cache and moved in whole: an interrupted build leaves nothing behind.
  work=$(mktemp -d "$cache.build.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  trap 'exit 143' TERM INT HUP
  log "building the root file system in $cache (log: $cache/build.log)"
  mmdebstrap --variant=minbase --arch=amd64 \
    --include=systemd,systemd-sysv,dbus,curl,netcat-openbsd,iproute2,man-db \
    "$suite" "$work/root" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; die "mmdebstrap failed"; }
  chroot "$work/root" dpkg-query -W -f '${Package} ${Version}\n' >>"$work/build.log"
  log "root file system: $(du -sh "$work/root" | cut -f1), built in $((SECONDS - started)) s"
  recipe >"$work/ready"
  rm -rf "$cache" && mv "$work" "$cache"
  trap - EXIT TERM INT HUP
}

recipe() { sed -n '/^# ---- root file system/,/^# ---- boot/p' "$0" | sha256sum | cut -c1-16; }

# ---- boot ---------------------------------------------------------------------------

deb=${1:-}
if [[ -z $deb ]]; then
  version=$(sed -n 's/^project(echo_server VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
  deb=$root/dist/echo-server_$version-1_amd64.deb
fi
[[ -f $deb ]] || die "no package: $deb (scripts/package.sh deb makes it)"
[[ $(id -u) == 0 ]] || die "run as root: mmdebstrap and systemd-nspawn need it"
for tool in mmdebstrap systemd-nspawn; do
  command -v "$tool" >/dev/null || die "no $tool: scripts/install-deps.sh package installs it"
done

if [[ ${ECHO_SERVICE_REBUILD:-0} == 1 || $(cat "$cache/ready" 2>/dev/null) != "$(recipe)" ]]; then
  build_root
fi

# The job: the package and the check, bound read-only into the machine. A short path of its own.
job=$(mktemp -d /tmp/es-svc.XXXXXX)
machine=echo-svc-$$
nspawn_pid=""
stop_machine() {
  if [[ -n $nspawn_pid ]]; then
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  rm -rf "$job" "/run/systemd/nspawn/propagate/$machine"
}
trap stop_machine EXIT
trap 'exit 143' TERM INT HUP
cp "$deb" "$job/echo-server.deb"
cp "$root/tests/service/service_check.sh" "$root/tests/service/hold_connections.pl" "$job/"

# No host systemd here to register with: the machine stays in this script's own cgroup.
started=$SECONDS
setpriv --pdeathsig KILL -- systemd-nspawn --quiet --volatile=overlay --register=no --keep-unit \
  --private-network -M "$machine" -D "$cache/root" --bind-ro="$job:/mnt/job" \
  --boot >"$job/console" 2>&1 &
nspawn_pid=$!

# Its process 1 is systemd-nspawn's child once the machine's file systems are set up.
leader=""
for ((i = 0; i < 600; i++)); do
  kill -0 "$nspawn_pid" 2>/dev/null || { cat "$job/console" >&2; die "systemd-nspawn ended"; }
  pid=$(pgrep -P "$nspawn_pid" || true)
  if [[ -n $pid && $(cat "/proc/$pid/comm" 2>/dev/null) == systemd ]]; then leader=$pid; break; fi
  sleep 0.1
done
[[ -n $leader ]] || { cat "$job/console" >&2; die "no systemd in the machine within 60 s"; }
in_machine() { nsenter -t "$leader" -m -u -i -n -p -C -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
# Up once its start-up jobs are done (the manager answers only once its socket is there).
state=""
for ((i = 0; i < 1200; i++)); do
  state=$(in_machine systemctl is-system-running 2>/dev/null || true)
  [[ $state == initializing || $state == starting || -z $state ]] || break
  sleep 0.1
done
log "systemd $(in_machine systemctl --version | sed -n '1s/^systemd \([^ ]*\).*/\1/p') is process 1 of the machine ($state) after $((SECONDS - started)) s"
if [[ $state != running ]]; then
  in_machine systemctl --failed --no-pager >&2 || true
  [[ $state == degraded ]] || die "the machine did not come up"
fi

status=0
in_machine ECHO_SERVICE_CONNECTIONS="${ECHO_SERVICE_CONNECTIONS:-10000}" bash /mnt/job/service_check.sh /mnt/job || status=$?
in_machine systemctl poweroff --no-block >/dev/null 2>&1 || true
for ((i = 0; i < 300; i++)); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
((status == 0)) || die "the service check failed (status $status)"
log "passed in $((SECONDS - started)) s"
