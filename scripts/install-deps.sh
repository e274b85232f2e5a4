#!/usr/bin/env bash
# Installs every Debian package that building, running and testing kytesxi needs, and the
# packages named as arguments (for the test script's options, e.g. clang).
# Idempotent and quiet when everything is already present.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config ccache
  qtbase5-dev qtscript5-dev libqt5xml5 libqt5network5 libqt5script5
  libsqlite3-dev sqlite3
  libssl-dev openssl
  libcurl4-openssl-dev curl
  libjsoncpp-dev
  gsoap libgsoap-dev
  libssh2-1-dev openssh-server
  python3 python3-pyftpdlib python3-paramiko vsftpd
  zlib1g-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  zip unzip psmisc procps
)
PACKAGES+=("$@")

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
