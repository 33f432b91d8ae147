#!/usr/bin/env bash
# Makes the downloads in dist/, with their SHA256SUMS (VERSION is the project's version):
#   echo-server-VERSION-win32.zip           the 32-bit Windows program and README.txt (Chinese, then
#                                           English, Windows line ends)
#   echo-server_VERSION-1_amd64.deb         Debian packages, through CPack
#   echo-server_VERSION-1_arm64.deb
#   echo-server-VERSION-linux-x86_64.tar.gz the program linked fully static, LICENSE, both READMEs
#   echo-server-VERSION-linux-aarch64.tar.gz and the systemd unit for /usr/local/bin/echo-server
#   echo-server-VERSION-image-amd64.tar     container image from packaging/Containerfile: an OCI
#   echo-server-VERSION-image-arm64.tar     archive that docker load reads too (manifest.json)
#   echo-server-VERSION-image.tar           both images under one manifest list (OCI archive)
#
#   package.sh [windows|deb|tarball|image]...   only those kinds (default: all)
#
# arm64 is cross-built with g++-aarch64-linux-gnu. Builds go to build-win32/ and
# build-pkg-{x86_64,aarch64}/; images are made in a container store of their own under
# build-pkg-containers/, from nothing but the two static programs (no base image is pulled).
# Runs from any clone path and working directory: what has a length limit (podman's run
# root, its sockets) goes to a short private folder in /tmp, removed at the end.
# Run as root. Environment:
#   SOURCE_DATE_EPOCH  time stamp of archive entries and images (default: the last commit's)
#   ECHO_SOURCE_URL    the images' source label (default: the origin remote's URL)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

version=$(sed -n 's/^project(echo_server VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n $version ]] || { echo "error: no version in CMakeLists.txt" >&2; exit 1; }
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
dist=$root/dist
jobs=2  # the machine's cores are shared
# Fortified calls, stack protector, read-only relocations: Debian's usual hardening.
hardening_cxx="-D_FORTIFY_SOURCE=2 -fstack-protector-strong"
hardening_ld="-Wl,-z,relro -Wl,-z,now"

step() { echo "== $*"; }
die() { echo "error: $*" >&2; exit 1; }

stage=$(mktemp -d)
# podman's run root: its length is limited, and the store in build-pkg-containers/ keeps its
# path, so it is the same for every run from this clone.
short=/tmp/es-$(printf '%s' "$root" | sha256sum | cut -c1-12)
rm -rf "$short" && mkdir -m 700 "$short"
trap 'rm -rf "$stage" "$short"' EXIT

# ---- Windows ------------------------------------------------------------------------

package_windows() {
  step "Windows zip"
  cmake -S . -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DECHO_BUILD_TESTS=OFF >/dev/null
  cmake --build build-win32 -j "$jobs" --target echo-server
  local dir=$stage/win32 zip_file=$dist/echo-server-$version-win32.zip
  mkdir -p "$dir"
  cp build-win32/echo-server.exe "$dir/"
  # A byte-order mark, so that Notepad reads the text as UTF-8; Chinese first. The exe's
  # SHA-256, known only now, goes in for the user to check.
  local hash
  hash=$(sha256sum "$dir/echo-server.exe" | cut -d' ' -f1)
  { printf '\xEF\xBB\xBF'; cat docs/windows-readme.zh-CN.txt; printf '\n\n'; cat docs/windows-readme.txt; } |
    sed -e "s/@EXE_SHA256@/$hash/" -e 's/$/\r/' >"$dir/README.txt"
  touch -d "@$epoch" "$dir"/*
  rm -f "$zip_file"
  (cd "$dir" && zip -q -X -9 "$zip_file" echo-server.exe README.txt)
}

# ---- Linux builds -------------------------------------------------------------------

# The program linked against the C library (for the .deb) and fully static (the rest).
linux_build() {  # linux_build x86_64|aarch64
  local dir=build-pkg-$1 toolchain=()
  [[ $1 == aarch64 ]] && toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/linux-aarch64.cmake)
  [[ -f $dir/.built-$version ]] && return  # built once in this run
  cmake -S . -B "$dir" -G Ninja --no-warn-unused-cli "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release -DECHO_BUILD_TESTS=OFF \
    -DECHO_BUILD_STATIC=ON -DCMAKE_CXX_FLAGS="$hardening_cxx" -DCMAKE_EXE_LINKER_FLAGS="$hardening_ld" >/dev/null
  cmake --build "$dir" -j "$jobs" --target echo-server echo-server-static debian_docs
  touch "$dir/.built-$version"
}

# The static program, stripped, as it goes into the tarball and the image.
static_program() {  # static_program x86_64|aarch64 -> path
  local dir=build-pkg-$1 strip_tool
  strip_tool=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$dir/CMakeCache.txt")
  mkdir -p "$stage/static-$1"
  "$strip_tool" -o "$stage/static-$1/echo-server" "$dir/echo-server-static"
  echo "$stage/static-$1/echo-server"
}

deb_arch() { case $1 in x86_64) echo amd64 ;; aarch64) echo arm64 ;; *) die "no Debian name for $1" ;; esac; }

package_deb() {  # package_deb x86_64|aarch64
  step "Debian package, $(deb_arch "$1")"
  linux_build "$1"
  local out=$stage/cpack-$1
  (cd "build-pkg-$1" && cpack -G DEB -B "$out" >/dev/null)
  cp "$out"/echo-server_"$version"-*_"$(deb_arch "$1")".deb "$dist/"
}

package_tarball() {  # package_tarball x86_64|aarch64
  step "static tarball, $1"
  linux_build "$1"
  local name=echo-server-$version-linux-$1
  local dir=$stage/$name
  mkdir -p "$dir"
  cp "$(static_program "$1")" "$dir/echo-server"
  cp LICENSE README.md README.zh-CN.md "$dir/"
  # The package's unit, for the program copied to /usr/local/bin.
  sed 's|^ExecStart=/usr/bin/|ExecStart=/usr/local/bin/|' packaging/echo-server.service >"$dir/echo-server.service"
  grep -qx 'ExecStart=/usr/local/bin/echo-server' "$dir/echo-server.service" || die "no ExecStart in packaging/echo-server.service"
  chmod 755 "$dir/echo-server"
  chmod 644 "$dir"/LICENSE "$dir"/README*.md "$dir/echo-server.service"
  tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" -C "$stage" -cf - "$name" |
    gzip -9n >"$dist/$name.tar.gz"
}

# ---- container images ---------------------------------------------------------------

store=$root/build-pkg-containers/store
podman_() { podman --root "$store/root" --runroot "$short/run" "$@"; }

# tini-static of the given Debian architecture (its copyright file in ../share/doc/tini): the
# installed one for this machine's, else from Debian's archive through apt, with a package
# list of its own (the system's stays as is).
tini_static() {  # tini_static DEBARCH -> path
  if [[ $1 == $(dpkg --print-architecture) ]]; then echo /usr/bin/tini-static; return; fi
  local dir=$root/build-pkg-apt-$1
  if [[ ! -x $dir/root/usr/bin/tini-static ]]; then
    local apt=(-qq -o APT::Architecture="$1" -o APT::Architectures="$1" -o APT::Sandbox::User=root
      -o Dir::State::Lists="$dir/lists" -o Dir::State::status="$dir/status" -o Dir::Cache="$dir/cache")
    mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
    : >"$dir/status"
    apt-get "${apt[@]}" update >&2
    rm -f "$dir"/tini_*.deb
    (cd "$dir" && apt-get "${apt[@]}" download "tini:$1" >&2)
    dpkg-deb -x "$dir"/tini_*.deb "$dir/root"
  fi
  echo "$dir/root/usr/bin/tini-static"
}

# docker load reads an archive by its manifest.json: added beside the OCI layout, pointing at
# the same blobs, so one file serves podman load and docker load.
add_docker_manifest() {  # add_docker_manifest ARCHIVE TAG
  local dir=$stage/layout manifest config layers
  rm -rf "$dir" && mkdir -p "$dir"
  tar -xf "$1" -C "$dir"
  manifest=$(jq -r '.manifests[0].digest' "$dir/index.json")
  config=$(jq -r '.config.digest' "$dir/blobs/sha256/${manifest#sha256:}")
  layers=$(jq -c '[.layers[].digest | "blobs/sha256/" + ltrimstr("sha256:")]' "$dir/blobs/sha256/${manifest#sha256:}")
  jq -n --arg config "blobs/sha256/${config#sha256:}" --arg tag "$2" --argjson layers "$layers" \
    '[{Config: $config, RepoTags: [$tag], Layers: $layers}]' >"$dir/manifest.json"
  (cd "$dir" && tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" -cf "$1" *)
}

package_image() {  # package_image x86_64|aarch64
  local arch tag=echo-server:$version context=$stage/image-$1 source_url tini
  arch=$(deb_arch "$1")
  step "container image, $arch"
  linux_build "$1"
  mkdir -p "$context"
  cp "$(static_program "$1")" "$context/echo-server"
  tini=$(tini_static "$arch")
  cp "$tini" "$context/tini"
  cp "$(dirname "$tini")/../share/doc/tini/copyright" "$context/tini-copyright"
  cp LICENSE "$context/LICENSE"
  source_url=${ECHO_SOURCE_URL:-$(git config --get remote.origin.url || true)}
  podman_ build --quiet --arch "$arch" --os linux --timestamp "$epoch" -f packaging/Containerfile \
    --build-arg VERSION="$version" --build-arg SOURCE="$source_url" \
    --build-arg REVISION="$(git rev-parse HEAD 2>/dev/null || true)" \
    -t "localhost/$tag-$arch" "$context" >/dev/null
  # Saved under the plain name, which podman load and docker load then give it.
  local archive=$dist/echo-server-$version-image-$arch.tar
  podman_ tag "localhost/$tag-$arch" "localhost/$tag"
  rm -f "$archive"
  podman_ save --quiet --format oci-archive -o "$archive" "localhost/$tag"
  podman_ untag "localhost/$tag" "localhost/$tag"
  add_docker_manifest "$archive" "$tag"
}

# Both images under one name, for a registry: skopeo copy --all oci-archive:FILE docker://...
package_manifest_list() {
  local list=localhost/echo-server:$version archive=$dist/echo-server-$version-image.tar
  step "manifest list"
  podman_ manifest exists "$list" && podman_ manifest rm "$list" >/dev/null
  podman_ manifest create "$list" >/dev/null
  for arch in amd64 arm64; do
    podman_ manifest add "$list" "containers-storage:$list-$arch" >/dev/null
  done
  rm -f "$archive"
  podman_ manifest push --quiet --all "$list" "oci-archive:$archive"
}

# ---- all ----------------------------------------------------------------------------

kinds=("$@")
((${#kinds[@]})) || kinds=(windows deb tarball image)
for kind in "${kinds[@]}"; do
  case $kind in windows | deb | tarball | image) ;; *) die "usage: $0 [windows|deb|tarball|image]..." ;; esac
done
# The Windows zip alone needs only the Windows tools.
deps=windows
for kind in "${kinds[@]}"; do [[ $kind == windows ]] || deps=package; done
scripts/install-deps.sh "$deps"
(($#)) || rm -rf "$dist"  # every download anew
mkdir -p "$dist"
rm -f build-pkg-*/.built-*
for kind in "${kinds[@]}"; do
  case $kind in
    windows) package_windows ;;
    deb) package_deb x86_64; package_deb aarch64 ;;
    tarball) package_tarball x86_64; package_tarball aarch64 ;;
    image) package_image x86_64; package_image aarch64; package_manifest_list ;;
  esac
done

step "SHA256SUMS"
(cd "$dist" && rm -f SHA256SUMS && sha256sum -- * >"$stage/SHA256SUMS" && mv "$stage/SHA256SUMS" SHA256SUMS)
ls -l "$dist"
