#!/usr/bin/env bash
# Runs a test program on a private D-Bus session with an unlocked
# gnome-keyring, so the credential store is a real Secret Service that holds
# nothing of the user's. Exit 77 (skipped) when the programs are missing.
set -euo pipefail
for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed"
    exit 77
  fi
done
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config"
export XDG_RUNTIME_DIR="$home/run" QUIB_PRIVATE_KEYRING_SESSION=1
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
exec dbus-run-session -- bash -c '
  printf "%s" "keyring-test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$0"
' "$1"
