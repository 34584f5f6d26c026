#!/usr/bin/env bash
# Builds the libFuzzer targets (qx_add_fuzzer) with clang++ into build/fuzz
# and runs each for a bounded time, once as libFuzzer grows inputs and once
# with -len_control=0, which tries long inputs from the start:
#   scripts/fuzz.sh [seconds per target and pass, default 60] [target...]
# Corpora grow in build/fuzz/corpus/<target>; a crash leaves its input in
# build/fuzz/crashes/ and fails the script.
set -euo pipefail

seconds="${1:-60}"
shift || true
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/fuzz"

# Debian's clang brings libFuzzer with its runtime package.
source "$root/scripts/install-deps.sh"
TRELVAN_PACKAGES+=(clang libclang-rt-dev)
trelvan_install_deps

# TRELVAN_FUZZ instruments the libraries for coverage as well, or the
# fuzzer would be blind inside the parsers it is meant to explore.
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTRELVAN_SANITIZE=address,undefined \
  -DTRELVAN_FUZZ=ON -DTRELVAN_BUILD_TESTS=OFF -DTRELVAN_BUILD_BENCH=OFF >/dev/null

if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(cmake --build "$build" --target help | sed -n 's/^\([A-Za-z0-9_]*_fuzz\):.*/\1/p' | sort -u)
fi
if [ "${#targets[@]}" -eq 0 ]; then
  echo "fuzz.sh: no fuzz targets defined" >&2
  exit 1
fi
cmake --build "$build" --target "${targets[@]}"

seed() {
  local target="$1" dir="$2" file
  [ -n "$(ls -A "$dir" 2>/dev/null)" ] && return 0
  # Seeds of a target's own: <folder>/fuzz/seeds/<target>/.
  local own
  own="$(find "$root" -path "$root/build" -prune -o -type d -path "*/fuzz/seeds/$target" -print | head -n 1)"
  if [ -n "$own" ]; then
    cp "$own"/* "$dir/"
    return 0
  fi
  for file in "$root"/mail/tests/data/*.eml "$root"/mail/tests/data/*/*.eml; do
    [ -f "$file" ] || continue
    if [ "$target" = qx_imap_search_fuzz ]; then
      # Its first line is the search criteria.
      { echo 'OR (FROM a SUBJECT "b c") NOT BODY x TEXT y SENTSINCE 1-Jan-2000 LARGER 10 HEADER Content-Type text 1:*'
        cat "$file"; } >"$dir/$(basename "$file")"
    elif [ "$target" = qx_imap_fetch_fuzz ]; then
      # Its first line is the item list.
      { echo 'FLAGS BODY.PEEK[HEADER.FIELDS (From Subject)]<0.100> BODY[1.MIME] BODY[TEXT] BODY[2]<3.50>'
        cat "$file"; } >"$dir/$(basename "$file")"
    else
      cp "$file" "$dir/"
    fi
  done
}

mkdir -p "$build/crashes"
status=0
for target in "${targets[@]}"; do
  binary="$(find "$build" -type f -name "$target" -perm -u+x | head -n 1)"
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  seed "$target" "$corpus"
  for pass in "" -len_control=0; do
    echo "== $target for ${seconds}s ${pass}"
    if ! "$binary" -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2048 $pass \
        -print_final_stats=1 -artifact_prefix="$build/crashes/$target-" "$corpus"; then
      echo "fuzz.sh: $target failed; see $build/crashes/" >&2
      status=1
      break
    fi
  done
done
exit "$status"
