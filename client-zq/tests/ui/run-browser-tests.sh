#!/usr/bin/env bash
# Runs the page's browser tests: Debian's Chromium, driven by node through puppeteer-core, against the
# app built for the simulated PC. The driver is installed from the committed lock file into the build
# folder (no browser is downloaded). The app and the browser run in a network namespace of their own,
# so the app's fixed ports never meet another copy on this machine.
#   run-browser-tests.sh <quorblend binary> <artifact folder> [figures]
# With "figures" it measures the page instead (performance.json in the artifact folder).
set -euo pipefail
app=$1
out=$2
scripts=(page.test.mjs first-run.test.mjs fonts.test.mjs)
[ "${3:-}" = figures ] && scripts=(page.figures.mjs)
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
driver="$out/driver"
mkdir -p "$driver"
# npm comes with the machine's Node.js (Debian's own npm package conflicts with that Node.js).
command -v npm >/dev/null || { echo "pruebas del navegador: falta npm (viene con Node.js)" >&2; exit 1; }
if ! cmp -s "$here/package-lock.json" "$driver/package-lock.json" || [ ! -d "$driver/node_modules/puppeteer-core" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$driver/"
  (cd "$driver" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
export QB_APP="$app" QB_ARTIFACTS="$out" QB_DRIVER="$driver/node_modules"
export QB_PAIR_CLIENT="$here/../../../stream-host/tests/tools/gs_pair_client.py"
export QB_PHONE_SERVER="$here/../../link/tests/phone_server.py"
# A network namespace of their own (only loopback) and a process namespace whose first process is the
# test runner: when it ends, however it ends, the kernel ends every app and browser it left behind.
if [ "$(id -u)" -eq 0 ]; then ns=(unshare --net --pid --fork); else ns=(unshare --map-root-user --net --pid --fork); fi
# Each test file and each test within it is bounded; a file runs its tests one after another, so its
# bound is the sum of slow tests on a loaded machine.
exec "${ns[@]}" sh -c 'ip link set lo up && exec node --test --test-concurrency=1 ${QB_TEST_PATTERN:+--test-name-pattern="$QB_TEST_PATTERN"} --test-timeout=400000 "$@"' "$here" "${scripts[@]/#/$here/}"
