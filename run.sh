#!/usr/bin/env bash
# Installs what is missing, makes a Release build and starts the daemon on port 1143 with the
# mailbox root ./TrelvanMailBox/ and the demo account (TrelvanTester / mossgardener).
# Options after run.sh are passed to the daemon and win over these (./run.sh --port 2143).
set -euo pipefail
cd "$(dirname "$0")"
source scripts/install-deps.sh
trelvan_install_deps

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build"
daemon="$build/app/trelvan-imapd"
if [ ! -x "$daemon" ]; then
  echo "No server is built yet: the daemon trelvan-imapd does not exist in this version." >&2
  exit 1
fi
exec "$daemon" --port 1143 --root ./TrelvanMailBox/ "$@"
