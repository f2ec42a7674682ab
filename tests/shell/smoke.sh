#!/usr/bin/env bash
# Starts ovik under Xvfb with temporary data and download folders, lets it report what its
# main window's page sees, and checks the report. The screenshot stays in the artifacts folder.
#   smoke.sh <ovik> <artifacts folder>
set -euo pipefail
ovik=$1
artifacts=$2
mkdir -p "$artifacts"
work=$(mktemp -d)
# The web view's helper processes can still be writing their caches for a moment after the
# window closes; a folder left in /tmp must not fail the test.
cleanup() { rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work" 2>/dev/null; } || true; }
trap cleanup EXIT

report=$artifacts/shell-smoke.json
rm -f "$report" "$report.png"
# Keep the web view's own caches and the desktop folders inside the temporary folder too.
env HOME="$work/home" XDG_DATA_HOME="$work/xdg-data" XDG_CACHE_HOME="$work/xdg-cache" \
  XDG_CONFIG_HOME="$work/xdg-config" \
  DOWNLOADER_DATA_DIR="$work/data" DOWNLOADER_DOWNLOADS_DIR="$work/downloads" \
  DOWNLOADER_NO_REGISTER=1 MESA_SHADER_CACHE_DISABLE=true \
  DOWNLOADER_DATA_KEY=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f \
  DOWNLOADER_SMOKE_REPORT="$report" \
  timeout 120 xvfb-run -a -s "-screen 0 1280x800x24" "$ovik"

cat "$report"
check() {
  if [ "$(jq -r "$1" "$report")" != "$2" ]; then
    echo "smoke: $1 is $(jq -c "$1" "$report"), expected $2" >&2
    exit 1
  fi
}
check .isDesktop true
check .title OVIK
check .rendered true
check '.href | sub("\\?clock=(12|24)$"; "")' ovik://localhost/index.html
check .refusal "Command no_such_command not found"
check .listenGivesUnlisten true
check .notificationPermission granted
check .inlineScriptBlocked true
check .windowOpenRefused true
check .width 1100
check .height 680
[ -s "$report.png" ] || { echo "smoke: no screenshot" >&2; exit 1; }
[ -f "$work/data/downloads.db" ] || { echo "smoke: the store was not created" >&2; exit 1; }
echo "smoke: ok, screenshot in $report.png"
