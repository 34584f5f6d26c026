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
exec "$build/app/trelvan-imapd" --port 1143 --root ./TrelvanMailBox/ "$@"
