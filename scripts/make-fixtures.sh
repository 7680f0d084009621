#!/usr/bin/env bash
# Creates the local accounts and groups the identity, PAM and access tests use.
# Idempotent; needs root. Passwords are fixed test values, known to the tests.
#
#   vtest_alice  / Alice-Pass-1   groups: vtest_share (supplementary)
#   vtest_bob    / Bob-Pass-2     primary group vtest_bobgrp
#   vtest_admin  / Admin-Pass-3   groups: administrators
#   vtest_carol  / Carol-Pass-4   no extra groups
#   group vtest_share (alice), vtest_empty (nobody), administrators (vtest_admin)
#   locale de_DE.UTF-8 (a decimal comma, for the locale-independence tests)
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "make-fixtures.sh: must run as root" >&2
  exit 1
fi

ensure_group() {
  getent group "$1" >/dev/null || groupadd "$1"
}

ensure_user() {  # name password primary-group [supplementary,groups]
  local name=$1 pass=$2 primary=$3 extra=${4:-}
  if ! getent passwd "$name" >/dev/null; then
    useradd -m -s /bin/sh -g "$primary" -c "Test ${name#vtest_}" "$name"
  fi
  if [ -n "$extra" ]; then
    usermod -a -G "$extra" "$name"
  fi
  # SHA-512 at its standard rounds: the system's default memory-hard hash
  # costs a second and more per check on a busy machine, and a refused
  # password is checked once per PAM service the agent tries. These are test
  # accounts with known passwords; the hash guards nothing.
  echo "$name:$pass" | chpasswd -c SHA512 -s 5000
}

ensure_group vtest_share
ensure_group vtest_empty
ensure_group vtest_bobgrp
ensure_group vtest_users
ensure_group administrators

ensure_user vtest_alice 'Alice-Pass-1' vtest_users vtest_share
ensure_user vtest_bob   'Bob-Pass-2'   vtest_bobgrp
ensure_user vtest_admin 'Admin-Pass-3' vtest_users administrators
ensure_user vtest_carol 'Carol-Pass-4' vtest_users

if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  if [ -f /etc/locale.gen ] && command -v locale-gen >/dev/null; then
    sed -i 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' /etc/locale.gen
    grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' >> /etc/locale.gen
    locale-gen >/dev/null
  fi
fi
