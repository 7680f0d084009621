#!/usr/bin/env bash
# Builds vessolin and vessolin.connector, lays out a temporary installation
# folder (both programs, vessolinapp/, a version marker, the network tools
# arp-scan and mount.cifs, the view-only converter and a default
# configuration) and runs the updater vessolin in the foreground; it starts
# and supervises the agent.
#   scripts/run.sh [host=https://...]   updater arguments (the update server)
# The agent's server overrides go in the configuration's "override." keys.
# Stop both with Ctrl-C (SIGINT reaches the whole process group) or
# `kill -TERM -- -<pid>` (the printed pid is the process group's).
# VESSOLIN_INSTALL_DIR picks the installation folder instead of a new one;
# VESSOLIN_BUILD_DIR the build folder (default build/).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

build=${VESSOLIN_BUILD_DIR:-build}
bash scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target vessolin.connector vessolin -j "$(nproc)"

install=${VESSOLIN_INSTALL_DIR:-$(mktemp -d /tmp/vessolin-run-XXXXXX)}
# Accounts pass through to the converter they run as; nobody else lists the
# folder (the configuration and the logs keep their own modes).
chmod 0711 "$install"
mkdir -p "$install/vessolinapp/web"
cp -r web/. "$install/vessolinapp/web/"
cp "$build/agent/vessolin.connector" "$install/vessolin.connector"
cp "$build/updater/vessolin" "$install/vessolin"
chmod 0755 "$install/vessolin.connector" "$install/vessolin"
ls "$install"/vessolin.version.* >/dev/null 2>&1 || touch "$install/vessolin.version.2.0.0"

# The agent takes arp-scan and mount.cifs from the installation folder and
# runs them only when root owns them and no one else may write them:
# root-owned copies of the Debian packages' programs.
for tool in arp-scan mount.cifs; do
  found=$(PATH=/usr/sbin:/sbin:/usr/bin:/bin command -v "$tool") || { echo "$tool not found" >&2; exit 1; }
  install -o root -g root -m 0755 "$found" "$install/$tool"
done

# View-only conversion: LibreOffice through the project's converter, at the
# default "view-only.location".
install -d -o root -g root -m 0755 "$install/doc_convert" "$install/doc_convert/pdftron"
install -o root -g root -m 0755 thumbs/soffice_converter.sh "$install/doc_convert/pdftron/doconvert"

# Default configuration: administration ports, logging to the console and to
# $install/.vessolin/vessolin.core.<N>.log. It holds pairings later: keep it private.
config="$install/.vessolin-config"
if [ ! -e "$config" ]; then
  umask 077
  cat >"$config" <<'CONF'
[vessolin]
port=4008
ssl-port=4009
binding=LAN
[logging]
console=true
file=true
level=INFO
CONF
fi

echo "installation folder: $install"
echo "updater pid: $$ (stop both with Ctrl-C or: kill -TERM -- -$$)"
# exec keeps the pid and the process group the agent is started in.
exec "$install/vessolin" "$@"
