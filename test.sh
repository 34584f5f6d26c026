#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UBSan (warnings as errors), runs every test.
# Extra arguments go to ctest (for example: ./test.sh -R Encoder).
set -euo pipefail
cd "$(dirname "$0")"
source scripts/install-deps.sh
trelvan_install_deps

build=build/asan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTRELVAN_SANITIZE=address,undefined -DTRELVAN_WERROR=ON
cmake --build "$build"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
