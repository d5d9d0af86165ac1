#!/usr/bin/env bash
# Try the whole road without the maker's server: builds the application, starts the fixture download
# server with three sample mods on 127.0.0.1, makes a VoD Ezuvove game folder in a throw-away home
# folder, and opens the window against them. Everything is removed again when the window closes.
#
#   bash scripts/demo.sh            open the demo window
#   bash scripts/demo.sh --keep     keep the throw-away home folder afterwards, to look at it
#
# While it runs, publish a newer release to see the update road (the script prints the command).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

keep=0
for arg in "$@"; do
  case "$arg" in
    --keep) keep=1 ;;
    *) echo "demo: unknown option $arg (only --keep)" >&2; exit 2 ;;
  esac
done

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build kelvors-mods

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are unset)." >&2
  echo "demo: run it from a desktop session, or try it headless: xvfb-run -a bash scripts/demo.sh" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvors-mods-demo.XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [ "$keep" = 1 ]; then
    echo "demo: the demo home folder stays at $work/home"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

demo_home="$work/home"
mkdir -p "$demo_home"
game_dir=$(python3 tests/fixtures/game_folder.py "$demo_home" --with-sample-addons)

python3 tests/fixtures/download_server.py --port-file "$work/port" --time-limit 14400 \
  >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/port" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
  sleep 0.1
done
[ -s "$work/port" ] || { echo "demo: the fixture server did not start" >&2; exit 1; }
base="http://127.0.0.1:$(cat "$work/port")"

cat <<EOF
demo: fixture download server at $base/catalog.json (Kelvor's Quorral, Ledger and Compass)
demo: game folder $game_dir
demo: to publish a newer Quorral, then press Refresh in the window:
  curl -s -X POST $base/_control -d '{"action":"publish","mod":"kelvors-quorral","version":"1.1.0"}'
demo: to publish a release with a wrong checksum:
  curl -s -X POST $base/_control -d '{"action":"bad_checksum","mod":"kelvors-quorral","on":true}'
demo: close the window to end the demo.
EOF

# A first start's settings (no game folder yet), with every address on the fixture server, so the
# demo never reaches the maker's servers: the update check and bug reports answer "not found".
data_dir="$demo_home/Library/Application Support/com.kelvorsmods.app"
mkdir -p "$data_dir"
cat >"$data_dir/settings.json" <<EOF
{
  "game_dir": null,
  "catalog_url": "$base/catalog.json",
  "beta": false,
  "auto_send_bugs": false,
  "bug_api": "$base/nowhere",
  "app_update_base": "$base/nowhere",
  "optional_off": {},
  "notify_updates": true,
  "notified": {}
}
EOF

# The application sees only the throw-away home folder; the X session's cookie stays reachable.
if [ -n "${DISPLAY:-}" ] && [ -z "${XAUTHORITY:-}" ] && [ -f "$HOME/.Xauthority" ]; then
  export XAUTHORITY="$HOME/.Xauthority"
fi
status=0
HOME="$demo_home" KELVORS_MODS_CATALOG="$base/catalog.json" KELVORS_MODS_BUG_API="$base/nowhere" \
  "$repo/build/src/kelvors-mods" || status=$?
exit "$status"
