#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are skipped without touching apt.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost-all-dev libssl-dev openssl zlib1g-dev libminizip-dev
  libjpeg62-turbo-dev libturbojpeg0-dev libjpeg-turbo-progs imagemagick poppler-utils libreoffice-writer-nogui libldap2-dev libchardet-dev libpam0g-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libspdlog-dev nlohmann-json3-dev rapidjson-dev
  python3 python3-cryptography locales iproute2 util-linux procps passwd gzip zip unzip coreutils curl nginx-light
  samba smbclient samba-common-bin cifs-utils arp-scan
  slapd ldap-utils tinyproxy squid-openssl stunnel4 dante-server microsocks
  clang libclang-rt-14-dev
  minidlna gerbera
  chromium
  stress-ng
  openssh-server
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
$SUDO apt-get update -q
# The media servers (and others) must not start as services on the host's
# interfaces: the tests start them inside their own network namespaces.
policy=/usr/sbin/policy-rc.d
made_policy=""
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" > /dev/null
  $SUDO chmod 755 "$policy"
  made_policy=1
fi
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
if [ -n "$made_policy" ]; then $SUDO rm -f "$policy"; fi
