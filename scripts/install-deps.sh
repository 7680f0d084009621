#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are skipped without touching apt.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost-all-dev libssl-dev openssl zlib1g-dev libminizip-dev
  libjpeg62-turbo-dev libturbojpeg0-dev libldap2-dev libchardet-dev libpam0g-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libspdlog-dev nlohmann-json3-dev
  python3 locales iproute2 util-linux procps passwd gzip zip unzip coreutils curl nginx-light
  samba smbclient samba-common-bin cifs-utils arp-scan
  slapd ldap-utils tinyproxy squid dante-server microsocks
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
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
