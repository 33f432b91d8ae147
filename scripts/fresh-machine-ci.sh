#!/usr/bin/env bash
# CI: the README's two commands on a fresh Debian 12 amd64 machine, once as root and once as a
# normal user with passwordless sudo, each on a pristine copy of the machine and from a clone
# (of this repository's HEAD) whose path has spaces and is over 100 characters long.
# In each: scripts/run.sh must serve a GET on 5000 and a byte echo on 5001 (checked with bash's
# /dev/tcp, so the check installs nothing), then scripts/test.sh must pass.
#
# The machine: a root file system made by mmdebstrap (minbase, plus sudo, git and
# ca-certificates as on a cloud image) from deb.debian.org, entered with systemd-nspawn (its own
# PID, mount and network namespaces, every capability root has here). Its network is a
# slirp4netns user-mode NAT: it reaches Debian's mirror and npm's registry, and nothing on this
# machine reaches its ports, so its servers and tests meet nobody else's.
#
# The base file system is kept in $ECHO_FRESH_CACHE (default /var/cache/echo-server/fresh-debian12)
# and reused while this script's recipe for it is unchanged. Each machine sees it read-only under
# a memory file system of its own (nspawn's volatile overlay), so each starts pristine and leaves
# it so. The .deb files the machines download are kept there too (apt/) and shared by the runs:
# apt still installs every package, without fetching it again.
# Arguments: root, user or both (the default). Logs: build-fresh/{root,user}.log. An interrupted run leaves no machine, network namespace,
# temporary folder or half-built base behind.
set -euo pipefail
# This file by its full path: the recipe below is read from it after the cd, from any folder.
self=$(realpath -- "${BASH_SOURCE[0]}")
cd "${self%/*}/.."
repo=$PWD

cache=${ECHO_FRESH_CACHE:-/var/cache/echo-server/fresh-debian12}
suite=bookworm
logs=$repo/build-fresh

log() { echo "fresh-machine: $*" >&2; }
die() { log "error: $*"; exit 1; }

# Which machines: both unless named (fresh-machine-ci.sh user, for one).
machines=("$@")
(($#)) || machines=(root user)
for who in "${machines[@]}"; do [[ $who == root || $who == user ]] || die "usage: $0 [root] [user]"; done
[[ $(id -u) == 0 ]] || die "needs root (mmdebstrap, systemd-nspawn, network namespaces)"
scripts/install-deps.sh fresh

# ---- base ----------------------------------------------------------------------------------

# Debian's minimal system with what a cloud image has for this: sudo, git and certificates. The
# machine's name and its resolver (slirp4netns's) are set as a cloud image's first boot would.
build_base() {  # build_base DIR
  local root=$1/root
  mmdebstrap --variant=minbase --include=sudo,git,ca-certificates "$suite" "$root"
  echo fresh-debian12 >"$root/etc/hostname"
  printf '127.0.0.1 localhost\n127.0.1.1 fresh-debian12\n::1 localhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
  echo 'nameserver 10.0.2.3' >"$root/etc/resolv.conf"
}

# ---- end of base ---------------------------------------------------------------------------

recipe() { sed -n '/^# ---- base/,/^# ---- end of base/p' "$self" | sha256sum | cut -c1-16; }

mkdir -p "$cache/apt" "$logs"
# One run at a time: the base and apt's archive are shared.
exec 9>"$cache/lock"
flock -w 3600 9 || die "another run holds $cache/lock"

work=""
netns=""
slirp=""
cleanup() {
  local status=$?
  set +e
  trap - EXIT INT TERM
  if [[ -n $slirp ]]; then kill "$slirp" 2>/dev/null; wait "$slirp" 2>/dev/null; fi
  if [[ -n $netns ]]; then ip netns delete "$netns"; fi
  # Never into what a killed mmdebstrap may have left mounted in its tree (/proc, /dev).
  if [[ -n $work ]]; then rm -rf --one-file-system "$work"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

started=$SECONDS
# A build interrupted by SIGKILL leaves its folder; nobody else builds while we hold the lock.
rm -rf --one-file-system "$cache"/base.build.*
if [[ $(cat "$cache/base/ready" 2>/dev/null) != "$(recipe)" ]]; then
  log "building the base file system in $cache/base"
  work=$(mktemp -d "$cache/base.build.XXXXXX")
  build_base "$work" >"$logs/base.log" 2>&1 || { tail -30 "$logs/base.log"; die "mmdebstrap failed"; }
  recipe >"$work/ready"
  rm -rf "$cache/base"
  mv "$work" "$cache/base"
  work=""
  log "base built in $((SECONDS - started)) s, $(du -sh "$cache/base/root" | cut -f1)"
else
  log "base reused from $cache/base"
fi

work=$(mktemp -d /var/tmp/echo-fresh.XXXXXX)
mkdir "$work/job"
git bundle create -q "$work/job/repo.bundle" HEAD
head=$(git rev-parse --short HEAD)

# What runs inside the machine, as its PID 2: set up the user, clone, run the two commands.
cat >"$work/job/job.sh" <<'EOF'
#!/bin/bash
set -euo pipefail
who=$1
# A network that inspects TLS (as this one does) has its own CA, which the machine trusts as
# one of that network would: copied from this machine's local CAs, if there are any.
if compgen -G '/job/ca/*.crt' >/dev/null; then
  cp /job/ca/*.crt /usr/local/share/ca-certificates/
  update-ca-certificates >/dev/null
fi
if [[ $who == root ]]; then
  home=/root
else
  useradd --create-home --shell /bin/bash tester
  echo 'tester ALL=(ALL) NOPASSWD:ALL' >/etc/sudoers.d/tester
  chmod 440 /etc/sudoers.d/tester
  home=/home/tester
fi
user=$(basename "$home")
as() { su --login "$user" --command "$1"; }  # a login shell, as after ssh
dir="$home/echo server clones/a folder whose name has spaces and makes the path longer than a hundred/echo-server"
clone=$(printf %q "$dir")
(( ${#dir} > 100 ))
step() { echo "== $who: $* ($(date -u +%T))"; }

step "git clone into $dir (${#dir} characters)"
as "mkdir -p $(printf %q "$(dirname "$dir")") && git clone -q /job/repo.bundle $clone && git -C $clone log --oneline -1"

step "scripts/run.sh"
# The shell's pid is the server's: run.sh ends with exec, and so does this shell.
as "cd $clone && echo \$\$ >/tmp/run.pid && exec scripts/run.sh" >/job/run-$who.log 2>&1 &
wrapper=$!
get() {  # the HTTP echo's answer to one GET, through bash's /dev/tcp
  exec 3<>/dev/tcp/127.0.0.1/5000
  printf 'GET /fresh?x=1 HTTP/1.0\r\n\r\n' >&3
  timeout 5 cat <&3
}
bytes() {  # the byte echo's answer to 5 bytes, in hex
  exec 4<>/dev/tcp/127.0.0.1/5001
  printf 'a b\001c' >&4
  timeout 5 head -c 5 <&4 | od -An -tx1
}
fail() { cat "/job/run-$who.log"; echo "$who: $*"; exit 1; }
answer=""
for ((i = 0; i < 1200; i++)); do
  kill -0 "$wrapper" 2>/dev/null || fail "scripts/run.sh ended before it served"
  answer=$(get 2>/dev/null) && break
  sleep 1
done
printf '%s\n' "$answer" | tr -d '\r' | sed -n '1p;/^Your/p'
[[ $answer == "HTTP/1.0 200 OK"* && $answer == *$'\r\n\r\nYour Path: /fresh\r\nYour Data: x=1\r' ]] ||
  fail "no echo of the GET within 1200 s"
echoed=$(bytes)
echo "byte echo:$echoed"
[[ $echoed == " 61 20 62 01 63" ]] || fail "the byte echo did not return its 5 bytes"
server=$(cat /tmp/run.pid)
kill "$server"
wait "$wrapper" || true
# One byte echo was asked for, so one connection was taken on 5001 (the GETs are on 5000, which
# prints none); a stop writes every queued line first, so they are all in the log now.
connects=$(grep -c 'new connect' "/job/run-$who.log" || true)
echo "new connect lines: $connects"
[[ $connects == 1 ]] || fail "$connects 'new connect' lines for the one byte echo, not 1"
step "scripts/run.sh served; ended"

step "scripts/test.sh"
status=0
# Any skip that the clone's list does not allow fails it, as in CI.
as "cd $clone && ECHO_SKIPS_ALLOWED=$clone/tests/skips-allowed.txt scripts/test.sh" || status=$?
step "scripts/test.sh: exit status $status"
# What the tests inside skipped: ctest counts most of GoogleTest's skips as passed.
last="$dir/build/Testing/Temporary/LastTest.log"
if [[ -f $last ]]; then
  skipped=$(grep -a -E '^\[  SKIPPED \] [A-Za-z0-9_./]+$' "$last" | sort -u || true)
  echo "GoogleTest cases skipped: $(grep -c . <<<"$skipped" || true)"
  [[ -n $skipped ]] && sed 's/^/  /' <<<"$skipped"
fi
echo "node: $(node --version 2>&1 || true)"
exit "$status"
EOF
chmod 755 "$work/job/job.sh"
mkdir "$work/job/ca"
find /usr/local/share/ca-certificates -name '*.crt' -exec cp {} "$work/job/ca/" \; 2>/dev/null || true

# The machine's network: a namespace of its own with slirp4netns's NAT in it.
netns=echo-fresh-$$
ip netns add "$netns"
mkfifo "$work/slirp.ready"
slirp4netns --configure --mtu=65520 --disable-host-loopback --netns-type=path --ready-fd=3 \
  "/run/netns/$netns" tap0 3>"$work/slirp.ready" >"$logs/slirp.log" 2>&1 &
slirp=$!
read -r -t 30 -n 1 <"$work/slirp.ready" || die "slirp4netns did not come up: $(cat "$logs/slirp.log")"

# machine WHO: the job run as WHO (root or user) in a pristine machine: the base read-only under
# a memory file system that takes every change and goes with the machine. Its system calls are
# a Debian machine's: nspawn's filter would refuse pidfd_getfd, by which a test reads the
# program's sockets (a process may take a descriptor of its own child on any Debian 12).
machine() {
  local who=$1 t0=$SECONDS status=0
  log "$who: the README's commands, from a clone of $head (log: $logs/$who.log)"
  timeout --foreground --kill-after=30 3600 systemd-nspawn -q --console=pipe --register=no --keep-unit --as-pid2 \
    --machine=fresh-debian12 --capability=all --system-call-filter=pidfd_getfd --resolv-conf=off --timezone=off --link-journal=no --volatile=overlay \
    --network-namespace-path="/run/netns/$netns" -D "$cache/base/root" \
    --bind="$cache/apt:/var/cache/apt/archives" --bind="$work/job:/job" \
    /job/job.sh "$who" </dev/null >"$logs/$who.log" 2>&1 || status=$?
  # Lines worth seeing in the CI log: the steps, the echoes, ctest's summary, the skips.
  grep -a -E '^(== |HTTP/|Your |byte echo|new connect|node: |GoogleTest cases|  \[  SKIPPED|[0-9]+% tests passed|The following tests|\s+[0-9]+ - )' \
    "$logs/$who.log" || true
  log "$who: $((SECONDS - t0)) s, exit status $status"
  if ((status != 0)); then
    tail -80 "$logs/$who.log"
    die "$who: the README's commands failed on a fresh machine (full log: $logs/$who.log)"
  fi
}

for who in "${machines[@]}"; do machine "$who"; done
log "done in $((SECONDS - started)) s"
