#!/usr/bin/env bash
# Builds vessolin.connector and starts it in the foreground from a temporary
# installation folder with a default configuration.
#   scripts/run.sh [key=value ...]   extra agent arguments, e.g. rserver=https://...
# Stop it with Ctrl-C (SIGINT) or `kill -TERM <pid>` (the pid is printed);
# either ends it with its ordered shutdown and status 0.
# VESSOLIN_INSTALL_DIR picks the installation folder instead of a new one;
# VESSOLIN_BUILD_DIR the build folder (default build/).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

build=${VESSOLIN_BUILD_DIR:-build}
bash scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target vessolin.connector -j "$(nproc)"

install=${VESSOLIN_INSTALL_DIR:-$(mktemp -d /tmp/vessolin-run-XXXXXX)}
mkdir -p "$install/vessolinapp/web"
cp "$build/agent/vessolin.connector" "$install/vessolin.connector"
chmod 0755 "$install/vessolin.connector"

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
echo "agent pid: $$ (stop with Ctrl-C or: kill -TERM $$)"
# exec keeps the pid, so the signal reaches the agent itself.
exec "$install/vessolin.connector" update=false detached=false "$@"
