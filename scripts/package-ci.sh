#!/usr/bin/env bash
# Makes every download (scripts/package.sh) and checks each one as a user gets it:
#   SHA256SUMS      every file in dist/ matches it
#   .deb            lintian finds no error and no warning but those listed below; the amd64
#                   one installs, the installed program serves a GET and a byte echo, and a
#                   purge leaves none of its files
#   service         the amd64 .deb's service where systemd is process 1 (scripts/service-ci.sh)
#   tarballs        hold the static program, LICENSE, both READMEs and the systemd unit; each
#                   program serves (the aarch64 one under qemu-user)
#   arm64           the unit tests cross-built and run under qemu-aarch64-static, and the
#                   end-to-end suite against the static aarch64 program under qemu
#   images          loaded from their archives into a store of their own: architecture, user,
#                   ports, labels, the tarball's program and the licences inside, and the
#                   manifest list naming both; the amd64 image serves a
#                   GET and an echo through published loopback ports, and podman stop and
#                   Ctrl+C end it through tini at once (by the signal, not the kill after
#                   the grace time)
#   Kubernetes      the README's Deployment and Service (README.zh-CN.md's the same), taken
#                   from README.md as they stand but for the image's name, played by podman
#                   kube play in a network
#                   namespace of its own: the pod serves a GET and an echo, runs as the
#                   securityContext asks, and podman kube down leaves no pod, container or
#                   volume
# Runs from any clone path and working directory. Run as root: dpkg, network namespaces,
# podman and systemd-nspawn need it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=2  # the machine's cores are shared

step() { echo; echo "== $*"; }
die() { echo "error: $*" >&2; exit 1; }

version=$(sed -n 's/^project(echo_server VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
work=$(mktemp -d)
short=$(mktemp -d /tmp/es.XXXXXX)  # podman's run root: its length is limited
cleanup() {
  [[ -n ${container:-} ]] && { podman_ rm -f "$container" >/dev/null 2>&1 || true; }
  # Out of the pod's network namespace podman cannot find the port rules it made there (they
  # go with that namespace): it says so, and removes the pod all the same.
  [[ -n ${kube_played:-} ]] && { podman_ kube down "$kube" >/dev/null 2>&1 || true; }
  # A check that failed or was interrupted leaves no package of ours installed.
  [[ -n ${deb_installed:-} ]] && dpkg -P echo-server >/dev/null
  # A podman command that fails leaves its store's overlay folder mounted.
  findmnt -rn -o TARGET | grep -F "$work/" | sort -r | xargs -r umount || true
  rm -rf "$work" "$short"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

start=$SECONDS
step "package.sh"
scripts/package.sh
echo "(package.sh: $((SECONDS - start)) s)"

step "SHA256SUMS"
(cd dist && sha256sum --quiet -c SHA256SUMS)
listed=$(awk '{ print $2 }' dist/SHA256SUMS | sort | xargs)
expected="echo-server-$version-image-amd64.tar echo-server-$version-image-arm64.tar echo-server-$version-image.tar
  echo-server-$version-linux-aarch64.tar.gz echo-server-$version-linux-x86_64.tar.gz echo-server-$version-win32.zip
  echo-server_$version-1_amd64.deb echo-server_$version-1_arm64.deb"
[[ $listed == "$(echo $expected)" ]] || die "SHA256SUMS lists: $listed"
echo "$listed"

# ---- serving, in a network namespace of its own -------------------------------------

# Starts the program, waits for its banner, then asks each service once: a GET whose echo
# and Server header are exact, and bytes echoed back. Run inside a network namespace.
serve_once() {  # serve_once VERSION COMMAND...
  local version=$1 out pid head body i
  shift
  ip link set lo up
  out=$(mktemp -d)
  "$@" >"$out/stdout" 2>"$out/stderr" &
  pid=$!
  trap "kill $pid 2>/dev/null; wait $pid 2>/dev/null || true; rm -rf $out" EXIT
  for ((i = 0; i < 300; i++)); do  # the banner, within 30 s
    grep -q "准备就绪" "$out/stdout" && break
    sleep 0.1
  done
  grep -q "准备就绪" "$out/stdout" || { echo "no banner:"; cat "$out"/*; return 1; }
  head=$(curl -sS -m 10 -D - -o "$out/body" "http://127.0.0.1:5000/pkg?x=1")
  body=$(cat "$out/body")
  [[ $body == $'Your Path: /pkg\r\nYour Data: x=1\r' ]] || { echo "GET echo: $(cat -v <<<"$body")"; return 1; }
  grep -qx "Server: echo-server/$version"$'\r' <<<"$head" || { echo "head: $head"; return 1; }
  [[ $(printf abc | nc -N -w 10 127.0.0.1 5001) == abc ]] || { echo "no byte echo"; return 1; }
  echo "served: GET and byte echo; log: $(head -c 200 "$out/stderr")"
}

# The program with its fixed ports, in a network namespace of its own.
check_serves() {  # check_serves COMMAND...
  unshare --net bash -euo pipefail -c "$(declare -f serve_once); serve_once \"\$@\"" serve "$version" "$@"
}

# ---- Debian packages ----------------------------------------------------------------

step "lintian"
# Left on purpose, as a warning that does not matter here:
#   initial-upload-closes-no-bugs  the package is one of this project's downloads, not an
#                                  upload to Debian, so no Debian bug asks for it
lintian_ok=yes
report=$(lintian --fail-on error,warning --suppress-tags initial-upload-closes-no-bugs --display-level ">=pedantic" \
  dist/echo-server_"$version"-1_amd64.deb dist/echo-server_"$version"-1_arm64.deb 2>&1) || lintian_ok=no
grep -v 'running with root privileges' <<<"$report" || true
[[ $lintian_ok == yes ]] || die "lintian found errors or warnings"

step ".deb amd64: install, serve, purge"
if dpkg-query -W -f='${Status}' echo-server 2>/dev/null | grep -q 'ok installed'; then
  die "echo-server is installed on this machine already; the check installs and purges its own"
fi
deb_installed=1
dpkg -i dist/echo-server_"$version"-1_amd64.deb >/dev/null
mapfile -t files < <(dpkg-query -L echo-server | while read -r f; do [[ -f $f ]] && echo "$f"; done)
echo "installed: ${files[*]}"
check_serves /usr/bin/echo-server
man -w echo-server >/dev/null || die "man finds no echo-server page"
dpkg -P echo-server >/dev/null
deb_installed=""
status=$(dpkg-query -W -f='${Status}' echo-server 2>/dev/null || true)
[[ -z $status || $status == *not-installed ]] || die "dpkg still has echo-server: $status"
for f in "${files[@]}" /usr/share/doc/echo-server; do [[ ! -e $f ]] || die "left behind: $f"; done
echo "purged: none of its files is left"

start=$SECONDS
step ".deb amd64: the service, where systemd is process 1"
scripts/service-ci.sh "dist/echo-server_${version}-1_amd64.deb"
echo "(service: $((SECONDS - start)) s)"

# ---- tarballs -----------------------------------------------------------------------

for arch in x86_64 aarch64; do
  step "tarball $arch"
  name=echo-server-$version-linux-$arch
  contents=$(tar -tzf "dist/$name.tar.gz" | sort | xargs)
  [[ $contents == "$name/ $name/LICENSE $name/README.md $name/README.zh-CN.md $name/echo-server $name/echo-server.service" ]] ||
    die "the tarball holds: $contents"
  tar -xzf "dist/$name.tar.gz" -C "$work"
  grep -x 'ExecStart=/usr/local/bin/echo-server' "$work/$name/echo-server.service" || die "the tarball's unit does not start /usr/local/bin/echo-server"
  what=$(file -b "$work/$name/echo-server")
  echo "$what"
  [[ $what == *"statically linked"* ]] || die "not a static program"
  runner=()
  [[ $arch == aarch64 ]] && runner=(qemu-aarch64-static)
  check_serves "${runner[@]}" "$work/$name/echo-server"
done

# ---- arm64 under qemu-user ----------------------------------------------------------

start=$SECONDS
step "arm64: unit tests under qemu-aarch64-static"
cmake -S . -B build-pkg-aarch64 -DECHO_BUILD_TESTS=ON >/dev/null
cmake --build build-pkg-aarch64 -j "$jobs" --target unit_tests \
  fuzz_replay_parser fuzz_replay_length_utf8 fuzz_replay_text fuzz_replay_handler
file -b build-pkg-aarch64/tests/unit_tests | grep -q 'ARM aarch64' || die "unit_tests is not an aarch64 program"
ctest --test-dir build-pkg-aarch64 --output-on-failure
echo "(arm64 unit tests: $((SECONDS - start)) s)"

start=$SECONDS
step "arm64: end-to-end suite, the static aarch64 program under qemu-aarch64-static"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DECHO_BUILD_TESTS=ON >/dev/null
cmake --build build -j "$jobs" --target e2e_tests
# 132 KiB: the least stack 64-bit ARM Linux allows a thread and a page for what the thread is
# handed, which the README states there.
ECHO_SERVER_CMD="qemu-aarch64-static $(printf %q "$work/echo-server-$version-linux-aarch64/echo-server")" \
  ECHO_THREAD_STACK_KIB=132 ECHO_STOP_SIGNALS="15:killed by signal 15;2:killed by signal 2" ECHO_STOP_ROUNDS=20 \
  build/tests/e2e/e2e_tests
echo "(arm64 end-to-end: $((SECONDS - start)) s)"

# ---- container images ---------------------------------------------------------------

# A store of its own, filled only from the archives, and what this machine needs to run a
# container: runc (crun cannot set the limits here) and explicit limits: descriptors as this
# process has them (the runtime's default would raise them, which is refused here), and a
# fixed 4096 threads (a count as high as this machine's own is refused too).
limit() { [[ $1 == unlimited ]] && echo -1 || echo "$1"; }
export CONTAINERS_CONF=$work/containers.conf
cat >"$CONTAINERS_CONF" <<EOF
[containers]
default_ulimits = ["nofile=$(limit "$(ulimit -Sn)"):$(limit "$(ulimit -Hn)")", "nproc=4096:4096"]
[engine]
runtime = "runc"
EOF
podman_() { podman --root "$work/store" --runroot "$short/run" "$@"; }

for arch in amd64 arm64; do
  step "image $arch"
  podman_ rmi -f "localhost/echo-server:$version" >/dev/null 2>&1 || true
  podman_ load -q -i "dist/echo-server-$version-image-$arch.tar"
  config=$(podman_ image inspect --format '{{.Architecture}} {{.Os}} {{.Config.User}} {{json .Config.ExposedPorts}} {{json .Config.Entrypoint}}' "localhost/echo-server:$version")
  echo "$config"
  [[ $config == "$arch linux 65532:65532 "'{"5000/tcp":{},"5001/tcp":{}} ["/tini","--","/echo-server"]' ]] ||
    die "image config: $config"
  labels=$(podman_ image inspect --format '{{index .Labels "org.opencontainers.image.version"}} {{index .Labels "org.opencontainers.image.licenses"}}' "localhost/echo-server:$version")
  [[ $labels == "$version MIT" ]] || die "labels: $labels"
  # The program in the image is the tarball's, which the checks above ran.
  tarball_arch=$([[ $arch == amd64 ]] && echo x86_64 || echo aarch64)
  mount=$(podman_ image mount "localhost/echo-server:$version")
  cmp "$mount/echo-server" "$work/echo-server-$version-linux-$tarball_arch/echo-server" || die "the image's program is not the tarball's"
  held=$(cd "$mount" && find . -type f | sort | xargs)
  [[ $held == "./echo-server ./licenses/echo-server/LICENSE ./licenses/tini/copyright ./tini" ]] || die "the image holds: $held"
  podman_ image unmount "localhost/echo-server:$version" >/dev/null
done

step "manifest list"
mkdir -p "$work/list"
tar -xf "dist/echo-server-$version-image.tar" -C "$work/list"
index=$(jq -r '.manifests[0].digest' "$work/list/index.json")
platforms=$(jq -r '[.manifests[].platform | .os + "/" + .architecture] | join(" ")' "$work/list/blobs/sha256/${index#sha256:}")
echo "$platforms"
[[ $platforms == "linux/amd64 linux/arm64" ]] || die "the manifest list names: $platforms"

# container_serves CONTAINER HTTP_PORT ECHO_PORT NAME: once its banner shows (within 30 s), the
# container answers a GET of /NAME on loopback's HTTP_PORT and echoes bytes on ECHO_PORT.
container_serves() {
  local container=$1 http_port=$2 echo_port=$3 name=$4 i body
  for ((i = 0; i < 300; i++)); do
    podman_ logs "$container" 2>/dev/null | grep -q "准备就绪" && break
    sleep 0.1
  done
  body=$(curl -sS -m 10 "http://127.0.0.1:$http_port/$name?x=1")
  [[ $body == "Your Path: /$name"$'\r\nYour Data: x=1\r' ]] || die "GET through $name: $(cat -v <<<"$body")"
  [[ $(printf abc | nc -N -w 10 127.0.0.1 "$echo_port") == abc ]] || die "no byte echo through $name"
  echo "served through 127.0.0.1:$http_port and :$echo_port; log: $(podman_ logs "$container" 2>&1 | grep ' 200 ' | head -1)"
}

step "image amd64: serve through published loopback ports, stop"
podman_ rmi -f "localhost/echo-server:$version" >/dev/null
podman_ load -q -i "dist/echo-server-$version-image-amd64.tar"
# Each run is ended by one signal; tini passes it on and exits as the program did: 128 + the
# signal's number. A container still running after 5 s is killed instead (137).
for entry in stop:143 INT:130; do
  how=${entry%%:*}
  container=$(podman_ run -d -p 127.0.0.1::5000 -p 127.0.0.1::5001 "localhost/echo-server:$version")
  http_port=$(podman_ port "$container" 5000/tcp | sed 's/.*://')
  echo_port=$(podman_ port "$container" 5001/tcp | sed 's/.*://')
  container_serves "$container" "$http_port" "$echo_port" image
  begin=$(date +%s%N)
  if [[ $how == stop ]]; then
    podman_ stop -t 5 "$container" >/dev/null
  else
    podman_ kill --signal "$how" "$container" >/dev/null
    podman_ wait "$container" >/dev/null
  fi
  took=$((($(date +%s%N) - begin) / 1000000))
  code=$(podman_ inspect --format '{{.State.ExitCode}}' "$container")
  echo "podman ${how/INT/kill --signal INT}: exit code $code after $took ms"
  [[ $code == "${entry##*:}" ]] || die "the container did not end by the signal (exit code $code)"
  podman_ rm "$container" >/dev/null
  container=
done

# The README's Kubernetes example as a user pastes it, the loaded image in place of the
# registry's. podman plays the Deployment and skips the Service, a kind it does not play; what
# kubectl port-forward needs of the Service is checked by hand: its target ports are the names
# of the container's ports. With no hostPort, podman publishes each container port as the same
# port on every address of the network namespace it runs in: so it runs in one of our own,
# where those are loopback and the pod's bridge. The network is the one the podman package
# installs: kube play's default one would be written to /etc/cni.
kube_serves() {  # kube_serves YAML
  local yaml=$1 pod ctr security
  ip link set lo up
  trap "podman_ kube down $(printf %q "$yaml") >/dev/null 2>&1 || true" EXIT
  podman_ kube play --network podman --quiet "$yaml" >/dev/null
  pod=$(podman_ pod ps --format '{{.Name}}')
  [[ $pod != *$'\n'* && -n $pod ]] || die "podman kube play made these pods: $pod"
  ctr=$(podman_ ps --filter "pod=$pod" --format '{{if not .IsInfra}}{{.Names}}{{end}}' | xargs)
  [[ -n $ctr && $ctr != *' '* ]] || die "the pod runs these containers: $ctr"
  security=$(podman_ inspect --format '{{.Config.User}} {{.HostConfig.ReadonlyRootfs}} {{.EffectiveCaps}} {{.HostConfig.SecurityOpt}}' "$ctr")
  echo "pod $pod, container $ctr: user, read-only root, capabilities, options: $security"
  [[ $security == "65532:65532 true [] [no-new-privileges]" ]] || die "the container does not run as the securityContext asks"
  container_serves "$ctr" 5000 5001 kube
  podman_ kube down "$yaml" >/dev/null
  trap - EXIT
}

step "image amd64: the README's Kubernetes example, played by podman kube play"
# podman builds the pod's infra image around catatonit.
command -v catatonit >/dev/null || die "podman kube play needs catatonit for the pod's infra container"
readme_image=registry.example.com/echo-server:$version
readme_yaml() {  # readme_yaml README: the block of YAML after the paragraph on Kubernetes
  awk '/^\*\*Kubernetes\*\*/ { found = 1 } found && /^```yaml$/ { inside = 1; next } inside && /^```$/ { exit } inside' "$1"
}
readme_yaml README.md >"$work/readme-kube.yaml"
readme_yaml README.zh-CN.md | cmp -s - "$work/readme-kube.yaml" || die "README.zh-CN.md's Kubernetes YAML is not README.md's"
[[ $(grep -cxF "          image: $readme_image" "$work/readme-kube.yaml") == 1 ]] ||
  die "the README's Kubernetes YAML does not name the image $readme_image once"
kube=$work/kube.yaml
sed "s|^          image: $readme_image\$|          image: localhost/echo-server:$version|" "$work/readme-kube.yaml" >"$kube"
diff "$work/readme-kube.yaml" "$kube" || true
container_ports=$(awk '/^kind:/ { kind = $2 } kind == "Deployment" && /- name:/ { name = $3 }
  kind == "Deployment" && /containerPort:/ { print name }' "$kube" | sort | xargs)
target_ports=$(awk '/^kind:/ { kind = $2 } kind == "Service" && /targetPort:/ { print $2 }' "$kube" | sort | xargs)
echo "the container's ports: $container_ports; the Service's targets: $target_ports"
[[ -n $target_ports && $target_ports == "$container_ports" ]] || die "the Service's targets are not the container's ports"
kube_played=1
unshare --net bash -euo pipefail -c "$(declare -p work short; declare -f podman_ die container_serves kube_serves); kube_serves \"\$1\"" \
  kube "$kube"
left=$(podman_ pod ps -q; podman_ ps -aq; podman_ volume ls -q)
[[ -z $left ]] || die "podman kube down left: $left"
kube_played=
echo "podman kube down: no pod, container or volume is left"

echo
echo "package checks passed"
