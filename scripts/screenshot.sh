#!/usr/bin/env bash
# Takes a picture of the window TrelvanImapServer under a private Xvfb display and writes it to
# docs/screenshot.png (or the file given). Builds the window first when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/screenshot.png}
build=build/release
app="$build/app/TrelvanImapServer"
caption="Trelvan IMAP4 Server - Sample"

# import is ImageMagick's; the plain "convert" on some machines is not, so the versioned names are used.
if ! command -v import-im6.q16 >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends \
    imagemagick-6.q16 >/dev/null
fi
if [ ! -x "$app" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target TrelvanImapServer
fi

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

export DISPLAY=$display XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
chmod 700 "$XDG_RUNTIME_DIR"
for _ in $(seq 50); do xwd -root -silent >/dev/null 2>&1 && break; sleep 0.1; done
QT_QPA_PLATFORM=xcb "$app" >/dev/null 2>&1 &
app_pid=$!

mkdir -p "$(dirname "$out")"
# xwd, unlike import, fails at once for a window that is not there yet (import waits for a click).
# Once it is there, the window is given a moment more to paint.
for _ in $(seq 100); do
  if xwd -name "$caption" -silent >/dev/null 2>&1; then
    sleep 1
    import-im6.q16 -window "$caption" "$out"
    echo "wrote $out"
    exit 0
  fi
  sleep 0.2
done
echo "the window did not appear on $display" >&2
exit 1
