#!/usr/bin/env bash
# Installs the browser tests' Node.js packages (tests/browser/node_modules) from their lock
# file, only when what is there was not installed from the lock file as it is now: a second
# run downloads nothing and does not start npm. npm keeps its cache and logs in
# build/npm-cache and does not check for a newer npm: it writes nothing in the home folder.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=tests/browser
stamp=$dir/node_modules/.installed-from
want=$(cat "$dir/package.json" "$dir/package-lock.json" | sha256sum | cut -d' ' -f1)
if [[ -f $stamp && $(cat "$stamp") == "$want" ]]; then
  exit 0
fi
export npm_config_cache="$PWD/build/npm-cache" npm_config_update_notifier=false
export npm_config_audit=false npm_config_fund=false npm_config_loglevel=error
npm ci --prefix "$dir"
# Inside node_modules, so that removing it removes the stamp too; npm ci starts afresh.
echo "$want" >"$stamp"
