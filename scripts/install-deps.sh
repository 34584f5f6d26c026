#!/usr/bin/env bash
# Installs the Debian packages the build needs, and nothing when all are present.
# Sourced by run.sh and test.sh; works as root and through sudo otherwise.
set -euo pipefail

TRELVAN_PACKAGES=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libpcre2-dev
  python3 curl openssl python3-ntlm-auth isync fetchmail
  qt6-base-dev xvfb xauth x11-apps fonts-dejavu-core
)

trelvan_missing_packages() {
  local pkg
  for pkg in "${TRELVAN_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || echo "$pkg"
  done
}

trelvan_install_deps() {
  local missing
  missing=$(trelvan_missing_packages)
  [ -z "$missing" ] && return 0

  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "need root or sudo to install: $missing" >&2; return 1; }
    sudo=(sudo)
  fi
  echo "Installing missing packages: $missing" >&2
  local apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300)
  "${apt[@]}" update -qq
  # shellcheck disable=SC2086
  "${apt[@]}" install -y -qq --no-install-recommends $missing
}
