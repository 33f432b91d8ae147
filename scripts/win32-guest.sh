#!/usr/bin/env bash
# Runs a 32-bit Windows program under 32-bit Wine in a Debian 12 i386 guest on qemu-system-i386
# (full emulation: no i386 code runs on this machine).
#
#   win32-guest.sh image           build the guest image if it is missing
#   win32-guest.sh run EXE [ARG..] boot the guest, run EXE there under Wine, stop the guest
#   win32-guest.sh run --client SCRIPT EXE [ARG..]
#                                  the same, but EXE serves in the background while the Perl
#                                  SCRIPT runs as a client inside the guest, over its loopback, as
#                                  SCRIPT 127.0.0.1 BATCHES PROGRAM-STDOUT-FILE; the exit status
#                                  and output are SCRIPT's ($ECHO_GUEST_CLIENT_ARG: BATCHES)
#
# The image lives in $ECHO_GUEST_CACHE (default /var/cache/echo-server/win32-guest) and is kept
# for later runs; delete that folder, or set ECHO_GUEST_REBUILD=1, to build it anew. Its build
# log (build.log there) lists the guest's packages and versions.
#
# run: the program's standard output and standard error come back on this script's own, each on
# a serial port of its own. When this script's standard output is a terminal, the program runs
# in a pseudo-terminal in the guest (its console writes reach the terminal) and both streams come
# back there. Once the guest's port 5000 or 5001 listens, it is forwarded from 127.0.0.1 of this
# machine's network namespace; nothing else reaches the guest, and the guest reaches nothing.
# The exit status is the program's. Environment:
#   ECHO_GUEST_BLOCK_PORT   a port a guest process listens on before the program starts
#   ECHO_GUEST_CLOCK        seconds since 1970 the guest's clock is set to before the program starts
#   ECHO_GUEST_UP_TIMEOUT   seconds until the guest must have started the program (default 240)
#   ECHO_GUEST_RUN_TIMEOUT  seconds the run may take in all (default 3600)
#   ECHO_GUEST_MEMORY_MIB   the guest's memory (default 1024; its 32-bit kernel takes up to 4096)
#   LC_ALL                  passed to the program
# Killing this script (also with SIGKILL) stops the guest: qemu gets SIGKILL when it goes.
set -euo pipefail

cache=${ECHO_GUEST_CACHE:-/var/cache/echo-server/win32-guest}
suite=bookworm
qemu_common=(qemu-system-i386 -machine pc -cpu Nehalem,-lm,-syscall -m "${ECHO_GUEST_MEMORY_MIB:-1024}" -smp 1 -nodefaults -display none -no-reboot)
# Guest modules that mount the root disk and bring up the network, loaded from the initramfs.
modules=(virtio_pci virtio_blk crc32c_generic ext4 virtio_net)

work=""  # an image being built
log() { echo "win32-guest: $*" >&2; }
die() { log "error: $*"; exit 1; }

# ---- image ----------------------------------------------------------------------------

# The guest's init: first boot prepares the system once; later boots run the job on disk 2.
write_guest_init() {  # write_guest_init ROOT
  cat >"$1/sbin/echo-guest-init" <<'EOF'
#!/bin/bash
# PID 1 of the guest: the first boot prepares the image; later boots run the job on disk 2.
set -u
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
# mount is not an essential package: busybox's serves.
mount() { busybox mount "$@"; }
mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev 2>/dev/null
ln -sfn /proc/self/fd /dev/fd  # for the relays' process substitution
mkdir -p /dev/pts /dev/shm; mount -t devpts devpts /dev/pts; mount -t tmpfs tmp /dev/shm; mount -t tmpfs tmp /tmp
stty -F /dev/ttyS3 raw -echo
event() { echo "$*" >/dev/ttyS3; }
halt() { sync; busybox poweroff -f; echo o >/proc/sysrq-trigger; sleep 60; }
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPREFIX=/root/.wine
if [[ -e /etc/echo-guest-first-boot ]]; then
  # Once, kept in the image: the library cache and Wine's prefix.
  ldconfig
  wine wineboot --init >/root/wineboot.log 2>&1; echo "wineboot: $?" >>/root/wineboot.log
  wineserver -w
  rm /etc/echo-guest-first-boot
  # A prefix made while one of Wine's own DLLs would not load still has its registry, but
  # wineboot's status is not 0 then.
  [[ -f $WINEPREFIX/system.reg && $(tail -1 /root/wineboot.log) == "wineboot: 0" ]] && event "prepared ($(tail -1 /root/wineboot.log))"
  mount -o remount,ro /  # a clean file system to keep
  halt
fi
mkdir -p /job; mount -o ro /dev/vdb /job
exec /bin/bash /job/run.sh
EOF
  chmod 755 "$1/sbin/echo-guest-init"
}

# What the packages' maintainer scripts would have done, done on this machine.
configure_root() {  # configure_root ROOT
  local root=$1 lib zlib
  cp "$root/usr/share/base-passwd/passwd.master" "$root/etc/passwd"
  cp "$root/usr/share/base-passwd/group.master" "$root/etc/group"
  [[ -e $root/bin/sh ]] || ln -s dash "$root/bin/sh"
  # The links Wine's alternatives make.
  ln -sf /usr/lib/wine/wine "$root/usr/bin/wine"
  ln -sf /usr/lib/wine/wineserver32 "$root/usr/bin/wineserver"
  # libwine's step: Wine's own DLLs load zlib1.dll (user32.dll needs it) from the MinGW build,
  # marked as builtin in its DOS stub: Wine's loader refuses an unmarked DLL in its own folder,
  # and then conhost.exe (the console on a terminal) cannot start.
  lib=$root/usr/lib/i386-linux-gnu/wine/i386-windows
  zlib=$root/usr/i686-w64-mingw32/lib/zlib1.dll
  { head -c 64 "$zlib"; printf 'Wine builtin DLL'; head -c 16 /dev/zero; tail -c +97 "$zlib"; } >"$lib/zlib1.dll"
  echo "echo-guest" >"$root/etc/hostname"
  printf '127.0.0.1 localhost echo-guest\n' >"$root/etc/hosts"
  touch "$root/etc/echo-guest-first-boot"
  write_guest_init "$root"
}

# Modules in load order with what they need first, from the guest's modules.dep.
module_order() {  # module_order MODDIR NAME...
  local dir=$1 name path; shift
  declare -A seen=()
  visit() {
    local path=$1 dep
    [[ -n ${seen[$path]:-} ]] && return
    seen[$path]=1
    for dep in $(awk -F': ' -v m="$path" '$1 == m { print $2 }' "$dir/modules.dep"); do visit "$dep"; done
    echo "$path"
  }
  for name in "$@"; do
    path=$(awk -F: -v n="$name" '{ f = $1; sub(/.*\//, "", f); sub(/\.ko.*/, "", f); gsub(/-/, "_", f) } f == n { print $1; exit }' "$dir/modules.dep")
    if [[ -z $path ]]; then
      grep -q "/$name.ko" "$dir/modules.builtin" || die "module $name not found"
      continue
    fi
    visit "$path"
  done
}

# A small initramfs: static busybox, the modules, an init that mounts the disk and hands over.
make_initrd() {  # make_initrd ROOT KVER OUT
  local root=$1 kver=$2 out=$3 dir m
  dir=$(mktemp -d)
  mkdir -p "$dir/bin" "$dir/modules" "$dir/newroot"
  cp "$root/bin/busybox" "$dir/bin/busybox"
  : >"$dir/modules/order"
  for m in $(module_order "$root/lib/modules/$kver" "${modules[@]}"); do
    case $m in
      *.xz) xz -dc "$root/lib/modules/$kver/$m" >"$dir/modules/$(basename "${m%.xz}")" ;;
      *) cp "$root/lib/modules/$kver/$m" "$dir/modules/" ;;
    esac
    basename "${m%.xz}" >>"$dir/modules/order"
  done
  cat >"$dir/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev; mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev
for m in $(cat /modules/order); do insmod "/modules/$m"; done
n=0; until [ -b /dev/vda ] || [ $n -ge 100 ]; do sleep 0.1; n=$((n + 1)); done
mount -t ext4 /dev/vda /newroot || { echo "init: no root disk"; sleep 5; poweroff -f; }
umount /sys /proc; mount --move /dev /newroot/dev
exec switch_root /newroot /sbin/echo-guest-init
EOF
  chmod 755 "$dir/init"
  (cd "$dir" && find . | cpio -o -H newc --quiet | gzip -1) >"$out"
  rm -rf "$dir"
}

build_image() {
  local root started kver debs
  started=$SECONDS
  # Builds that an earlier run could not clean up (it was killed outright): the lock says no
  # other build is at work.
  rm -rf --one-file-system "$cache".build.* || log "could not remove all of an earlier build: $(echo "$cache".build.*)"
  work=$(mktemp -d "$cache.build.XXXXXX")
  trap discard_build EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM HUP
  root=$work/root
  exec 3>&1 4>&2 > >(tee "$work/build.log") 2>&1
  # Download and unpack the packages; no maintainer script runs (they would be i386 code).
  log "packages: extract $suite i386 into $root"
  # Its own temporary files in the build folder too, so that an interruption leaves none.
  TMPDIR=$work mmdebstrap --variant=extract --arch=i386 --include='?essential' \
    --include=wine,wine32,libwine,linux-image-686,busybox-static,iproute2,bsdutils \
    --skip=cleanup/apt/cache "$suite" "$root"
  # The versions of what went in, from the packages themselves.
  debs=("$root"/var/cache/apt/archives/*.deb)
  log "packages: ${#debs[@]}"
  for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Package Version Architecture | paste -sd' '; done | sort
  rm -f "${debs[@]}"
  configure_root "$root"
  kver=$(basename "$(ls -d "$root"/lib/modules/*/ | head -1)")
  log "kernel: $kver"
  depmod -b "$root" "$kver"
  cp "$root/boot/vmlinuz-$kver" "$work/vmlinuz"
  make_initrd "$root" "$kver" "$work/initrd.gz"
  log "root file system: $(du -sh --apparent-size "$root" | cut -f1)"
  truncate -s 3G "$work/root.img"
  mkfs.ext4 -q -F -L echo-guest -d "$root" "$work/root.img"
  rm -rf "$root"
  # First boot: the library cache and Wine's prefix, kept in the image.
  log "first boot"
  local events=$work/events
  # In this process group (Ctrl+C reaches it), and gone if this script is killed outright.
  setpriv --pdeathsig KILL -- timeout --foreground 900 setpriv --pdeathsig KILL -- "${qemu_common[@]}" -kernel "$work/vmlinuz" -initrd "$work/initrd.gz" \
    -append "console=ttyS0 quiet panic=-1 rw" \
    -drive "file=$work/root.img,format=raw,if=virtio" \
    -serial "file:$work/first-boot.console" -serial null -serial null -serial "file:$events" ||
    { cat "$work/first-boot.console"; die "first boot failed"; }
  e2fsck -fn "$work/root.img" >/dev/null || die "the image's file system is not clean after the first boot"
  grep -q '^prepared' "$events" || { cat "$work/first-boot.console" "$events"; die "first boot did not prepare Wine"; }
  log "first boot: $(tr -d '\r' <"$events")"
  log "image: $(du -h "$work/root.img" | cut -f1) on disk ($(du -h --apparent-size "$work/root.img" | cut -f1) apparent)"
  log "built in $((SECONDS - started)) s"
  exec 1>&3 2>&4
  # Written only now: a folder without it is never taken for an image.
  image_recipe >"$work/ready"
  rm -rf "$cache" && mv "$work" "$cache"
  work=""
}

# An unfinished build goes, with whatever mmdebstrap had mounted in it; a file system still
# mounted there is left alone rather than removed through.
discard_build() {
  [[ -n $work && -d $work ]] || return 0
  local point
  for point in $(findmnt -rn -o TARGET | grep -F "$work/" | sort -r); do umount -l "$point" || true; done
  rm -rf --one-file-system "$work"
}

# Changes to how the image is made make a new one.
image_recipe() { sed -n '/^# ---- image/,/^# ---- run/p' "$0" | sha256sum | cut -c1-16; }

# Two builds at once would remove each other's work, and a run must not see its image
# replaced: a build holds the lock alone, runs share it.
lock_cache() {  # lock_cache -x|-s
  mkdir -p "$(dirname "$cache")"
  # A high descriptor: mmdebstrap hands its own to dash, which reads only one digit.
  exec 200>>"$cache.lock"
  flock -n "$1" 200 || { log "waiting for another build or run of the guest image ($cache.lock)"; flock "$1" 200; }
}

ensure_image() {
  lock_cache -x
  if [[ ${ECHO_GUEST_REBUILD:-0} == 1 || $(cat "$cache/ready" 2>/dev/null) != "$(image_recipe)" ]]; then
    log "building the guest image in $cache (log: $cache/build.log)"
    build_image
  fi
}

# ---- run ------------------------------------------------------------------------------

# What the guest runs, on the job's disk: changes here need no new image.
write_job_script() {  # write_job_script DIR
  cat >"$1/run.sh" <<'EOF'
#!/bin/bash
# The job, run by the guest's init: the program under Wine, its output on ttyS1 and ttyS2,
# reports on ttyS3 (events).
set -u
. /job/job.env
ulimit -n 65536  # for the program, its Wine server and a client that hold many connections
hwclock --hctosys --utc 2>/dev/null || true  # to the second edge, not the second the kernel read
for t in /dev/ttyS1 /dev/ttyS2 /dev/ttyS3; do stty -F "$t" raw -echo; done
event() { echo "$*" >/dev/ttyS3; }
halt() { sync; busybox poweroff -f; echo o >/proc/sysrq-trigger; sleep 60; }
ip link set lo up
ip link set eth0 up; ip addr add 10.0.2.15/24 dev eth0
if [[ -n ${CLOCK:-} ]]; then
  # The clock moved, past 2038 if asked, once the network is up (ip hangs past 2038; so does
  # the guest's init if the machine boots there). clock_settime64 (i386 system call 404) takes
  # 64-bit seconds, which the guest's own 32-bit tools cannot pass. No access times from then
  # on: a program's file read past 2038 would fail the next 32-bit stat of it (bash then finds
  # no cat for a relay).
  busybox mount -o remount,noatime /
  perl -e 'syscall(404, 0, pack("VVVV", $ARGV[0] % 2**32, int($ARGV[0] / 2**32), 0, 0)) == 0 or die "clock_settime64: $!\n"' "$CLOCK"
fi
cd /tmp
if [[ -n ${BLOCK_PORT:-} ]]; then
  # A port taken by another program before this one starts: a listener bound as the
  # end-to-end tests bind theirs (SO_REUSEADDR too).
  perl -MIO::Socket::INET -e 'my $s = IO::Socket::INET->new(LocalPort => $ARGV[0], Listen => 4, ReuseAddr => 1) or die "blocker: $!\n"; sleep' "$BLOCK_PORT" </dev/null >/dev/null &
  blocker=$!
fi
listening() { grep -q "^ *[0-9]*: [0-9A-F]*$(printf ':%04X ' "$1")[0-9A-F:]* 0A " /proc/net/tcp; }
[[ -n ${BLOCK_PORT:-} ]] && until listening "$BLOCK_PORT"; do sleep 0.1; done
# Reports each of the two ports once it listens (not the blocker's).
watch_ports() {
  local port told=""
  while :; do
    for port in 5000 5001; do
      [[ $port == "${BLOCK_PORT:-}" || " $told " == *" $port "* ]] && continue
      listening "$port" && { event "listen $port"; told+=" $port"; }
    done
    sleep 0.2
  done
}
watch_ports & watcher=$!
event "run $(date -u +%Y-%m-%dT%H:%M:%SZ)"
if [[ -n $CLIENT ]]; then
  wine /job/program.exe $ARGS </dev/null >/tmp/program.out 2>/tmp/program.err &
  until listening 5000 && listening 5001; do sleep 0.2; done
  perl /job/client 127.0.0.1 "$CLIENT_ARG" /tmp/program.out >/dev/ttyS1 2>&1
  status=$?
  wineserver -k  # ends the program
  # The program's console, for the log.
  { echo "program's standard output:"; cat /tmp/program.out; echo "standard error:"; cat /tmp/program.err; } >/dev/ttyS2
elif [[ $TERMINAL == 1 ]]; then
  # A pseudo-terminal passing bytes unchanged, as the caller's is; it shows both streams.
  script -qfec "stty raw -echo; exec wine /job/program.exe $ARGS" /dev/null </dev/null >/dev/ttyS1
  status=$?
else
  wine /job/program.exe $ARGS </dev/null > >(cat >/dev/ttyS1) 2> >(cat >/dev/ttyS2)
  status=$?
fi
kill "$watcher" ${blocker:+"$blocker"}  # a program that ends by itself ends the run
wait  # the relays drain their ports as they close
event "exit $status"
halt
EOF
}

run() {  # run [--client SCRIPT] EXE [ARG..]
  local client="" exe run_dir job qpid terminal=0 line part pending="" deadline up=0 status=""
  if [[ $1 == --client ]]; then client=$2; shift 2; fi
  exe=$1
  shift
  [[ -f $exe ]] || die "no such program: $exe"
  lock_cache -s
  [[ $(cat "$cache/ready" 2>/dev/null) == "$(image_recipe)" ]] || die "no up-to-date guest image in $cache: run '$0 image' first"
  [[ -t 1 ]] && terminal=1
  run_dir=$(mktemp -d)
  # The job: the program and how to run it, on a small disk of its own.
  job=$run_dir/job
  mkdir "$job"
  cp "$exe" "$job/program.exe"
  write_job_script "$job"
  [[ -z $client ]] || cp "$client" "$job/client"
  {
    printf 'TERMINAL=%q\nBLOCK_PORT=%q\nARGS=%q\n' "$terminal" "${ECHO_GUEST_BLOCK_PORT:-}" "$*"
    printf 'CLIENT=%q\nCLIENT_ARG=%q\n' "$client" "${ECHO_GUEST_CLIENT_ARG:-}"
    printf 'CLOCK=%q\n' "${ECHO_GUEST_CLOCK:-}"
    [[ -n ${LC_ALL:-} ]] && printf 'export LC_ALL=%q\n' "$LC_ALL"
  } >"$job/job.env"
  mkfs.ext4 -q -d "$job" "$run_dir/job.img" $(( $(du -sk "$job" | cut -f1) * 2 + 4096 ))k >/dev/null
  mkfifo "$run_dir/events" "$run_dir/monitor.in" "$run_dir/monitor.out"
  exec 5<>"$run_dir/events" 6<>"$run_dir/monitor.in" 7<>"$run_dir/monitor.out"
  setpriv --pdeathsig KILL -- "${qemu_common[@]}" \
    -kernel "$cache/vmlinuz" -initrd "$cache/initrd.gz" -append "console=ttyS0 quiet panic=-1 ro" \
    -drive "file=$cache/root.img,format=raw,if=virtio,snapshot=on" \
    -drive "file=$run_dir/job.img,format=raw,if=virtio,readonly=on" \
    -netdev user,id=net,restrict=on -device virtio-net-pci,netdev=net \
    -serial "file:$run_dir/console" \
    -chardev file,id=out,path=/dev/stdout,append=on -serial chardev:out \
    -chardev file,id=err,path=/dev/stderr,append=on -serial chardev:err \
    -serial "file:$run_dir/events" -monitor "pipe:$run_dir/monitor" &
  qpid=$!
  # Stops the guest by its pid and leaves nothing behind.
  stop_guest() {
    kill -KILL "$qpid" 2>/dev/null || true
    wait "$qpid" 2>/dev/null || true
    rm -rf "$run_dir"
  }
  trap stop_guest EXIT
  console() { if ((up)); then cat <&8; else cat "$run_dir/console"; fi; }
  trap 'exit 143' TERM INT HUP
  deadline=$((SECONDS + ${ECHO_GUEST_UP_TIMEOUT:-240}))
  local end=$((SECONDS + ${ECHO_GUEST_RUN_TIMEOUT:-3600}))
  # Follow the guest's reports until the program has ended.
  while [[ -z $status ]]; do
    if ! kill -0 "$qpid" 2>/dev/null; then
      log "the guest stopped without the program's exit status; its console:"; console >&2; exit 1
    fi
    if ((up == 0 && SECONDS >= deadline)) || ((SECONDS >= end)); then
      log "the guest did not come up or finish in time; its console:"; console >&2; exit 1
    fi
    # A read that times out mid-line (the serial port passes a byte at a time) keeps what came.
    IFS= read -r -t 1 -u 5 part || { pending+=$part; continue; }
    line=${pending}${part%$'\r'}
    pending=""
    case $line in
      run\ *)
        # qemu has opened its files by now: nothing is left behind even if this script is killed.
        ((up)) || { exec 8<"$run_dir/console"; rm -rf "$run_dir"; }
        up=1 ;;
      listen\ 5000 | listen\ 5001)
        echo "hostfwd_add tcp:127.0.0.1:${line#listen }-:${line#listen }" >&6 ;;
      exit\ *) status=${line#exit } ;;
    esac
  done
  # The guest powers off once its serial ports are drained.
  local n=0
  while kill -0 "$qpid" 2>/dev/null && ((n < 300)); do sleep 0.1; n=$((n + 1)); done
  exit "$status"
}

case ${1:-} in
  image) ensure_image ;;
  run) shift; (($#)) || die "usage: $0 run [--client SCRIPT] EXE [ARG..]"; run "$@" ;;
  *) echo "usage: $0 image | run [--client SCRIPT] EXE [ARG..]" >&2; exit 2 ;;
esac
