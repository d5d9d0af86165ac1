#!/usr/bin/env bash
# Try every part of the application without the maker's servers: builds the application, starts on
# 127.0.0.1 the fixture download server (three sample mods and Kelvor's Waypoints, whose release
# comes with the stand-in Python companion) with its fake bug service, and the fixture update server
# over TLS offering a signed newer build; makes a VoD Ezuvove game folder in a throw-away home folder
# with two in-game bug reports waiting in its SavedVariables and a leftover folder in AddOns; and
# opens the window against them. Kelvor's Quorral offers its routes as an optional part. Nothing
# leaves the machine: the links of the page (Help, Support, the report pages) open a local page
# saying where the real link goes. Everything is removed again when the window closes.
#
#   bash scripts/demo.sh            open the demo window
#   bash scripts/demo.sh --keep     keep the throw-away home folder afterwards, to look at it
#
# The window is the test build of the application (the one the real-window tests use): the same
# program with a signing key made for this build tree and the tests' own certificate authority
# compiled in, so that it accepts the fixture update server's offer. It runs from a copy installed
# in the throw-away folder, where "Update and restart" puts the newer fake build in its place.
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
# The test build exists once the application update is part of the build; without it the demo runs
# the shipped build and leaves the update check pointed at the fixture server's "not found".
if ninja -C build -t targets all | grep -q '^kelvors-mods-e2e:'; then
  ninja -C build kelvors-mods kelvors-mods-e2e
  program="$repo/build/tests/e2e/kelvors-mods-e2e"
  signing_key="$repo/build/tests/e2e/update-signing/key.sec"
  [ -f "$signing_key" ] || { echo "demo: the test build's signing key is missing ($signing_key)" >&2; exit 1; }
else
  ninja -C build kelvors-mods
  program="$repo/build/src/kelvors-mods"
  signing_key=""
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are unset)." >&2
  echo "demo: run it from a desktop session, or try it headless: xvfb-run -a bash scripts/demo.sh" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvors-mods-demo.XXXXXX")
server_pid=""
update_pid=""
cleanup() {
  for pid in $server_pid $update_pid; do
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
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
game_dir=$(python3 tests/fixtures/game_folder.py "$demo_home" --with-sample-addons --with-bug-reports --with-leftover)

# A free port for the companion's page, so a companion of another run keeps its own.
companion_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

wait_for_port_file() {  # file pid log
  for _ in $(seq 1 100); do
    [ -s "$1" ] && return 0
    kill -0 "$2" 2>/dev/null || { cat "$3" >&2; exit 1; }
    sleep 0.1
  done
  echo "demo: a fixture server did not start (see $3)" >&2
  exit 1
}

python3 tests/fixtures/download_server.py --port-file "$work/port" --time-limit 14400 \
  --companion-port "$companion_port" --ledger-bugs --quorral-optional-routes >"$work/server.log" 2>&1 &
server_pid=$!
wait_for_port_file "$work/port" "$server_pid" "$work/server.log"
base="http://127.0.0.1:$(cat "$work/port")"

# Every link the page opens stays on 127.0.0.1: in the demo's home folder the default handler of
# http and https links is the demo's own (tests/fixtures/demo_link.py), which shows the fixture
# server's page saying where the link would go in the user's own browser, started with the user's
# own home folder. A companion's page on 127.0.0.1 opens as it is.
{
  echo '#!/usr/bin/env bash'
  printf 'exec python3 %q --link-page %q --home %q' "$repo/tests/fixtures/demo_link.py" "$base/_link" "$HOME"
  if [ -n "${XDG_CONFIG_HOME:-}" ]; then printf ' --config-home %q' "$XDG_CONFIG_HOME"; fi
  if [ -n "${XDG_DATA_HOME:-}" ]; then printf ' --data-home %q' "$XDG_DATA_HOME"; fi
  printf ' "$@"\n'
} >"$work/open-link"
chmod +x "$work/open-link"
mkdir -p "$demo_home/.config" "$demo_home/.local/share/applications"
cat >"$demo_home/.local/share/applications/kelvors-mods-demo-link.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Kelvor's Mods demo links
Exec="$work/open-link" %u
NoDisplay=true
MimeType=x-scheme-handler/http;x-scheme-handler/https;
EOF
cat >"$demo_home/.config/mimeapps.list" <<EOF
[Default Applications]
x-scheme-handler/http=kelvors-mods-demo-link.desktop
x-scheme-handler/https=kelvors-mods-demo-link.desktop
EOF

if [ -n "$signing_key" ]; then
  python3 tests/fixtures/update_server.py --signing-key "$signing_key" --tls-dir "$repo/build/tests/e2e/tls" \
    --port-file "$work/update-port" \
    --time-limit 14400 >"$work/update-server.log" 2>&1 &
  update_pid=$!
  wait_for_port_file "$work/update-port" "$update_pid" "$work/update-server.log"
  update_base="https://127.0.0.1:$(cat "$work/update-port")/app/"
  update_line="fixture update server at ${update_base}latest.json (offers 0.1.24, signed)"
else
  update_base="$base/nowhere/"
  update_line="no application update offered: this build has no application update yet"
fi

# The application as installed by the README's install step: the install path lib/kelvors-mods, a
# link to the build folder beside it, which an application update switches to the new build's
# folder (the shipped build installed there is first replaced by the demo's program).
# (With the default component named, its manifest is install_manifest_Unspecified.txt: the
# install_manifest.txt of a real install, which the README's uninstall reads, stays as it was.)
cmake --install build --component Unspecified --prefix "$work/prefix" >/dev/null
installed="$work/prefix/lib/kelvors-mods"
cp "$program" "$installed/kelvors-mods"

cat <<EOF
demo: fixture download server at $base/catalog.json (Kelvor's Quorral, Ledger, Compass and
demo:   Waypoints, whose companion serves its page on 127.0.0.1:$companion_port once started)
demo: fake bug service at $base/api/bug; what it received: curl -s $base/_bug_reports
demo: to make the bug service answer busy:
  curl -s -X POST $base/_control -d '{"action":"bug_service_busy","on":true}'
demo: $update_line
demo: game folder $game_dir, with two in-game bug reports of Kelvor's Ledger waiting
demo:   and the leftover folder KelvorsOldRoutes in AddOns (the settings bar's "Clean up leftovers")
demo: Kelvor's Quorral offers its quest routes as an optional part (switch it on its card once installed)
demo: the page's links open a local page ($base/_link) in your browser
demo: to publish a newer Quorral, then press Refresh in the window:
  curl -s -X POST $base/_control -d '{"action":"publish","mod":"kelvors-quorral","version":"1.1.0"}'
demo: to publish a release with a wrong checksum:
  curl -s -X POST $base/_control -d '{"action":"bad_checksum","mod":"kelvors-quorral","on":true}'
demo: close the window to end the demo.
EOF

# A first start's settings (no game folder yet), with every address on the fixture servers, so the
# demo never reaches the maker's servers. The settings live in the XDG config home, the rest of
# the application's files in the data home ($demo_home/.local/share/com.kelvorsmods.app).
settings_dir="$demo_home/.config/com.kelvorsmods.app"
mkdir -p "$settings_dir"
cat >"$settings_dir/settings.json" <<EOF
{
  "game_dir": null,
  "catalog_url": "$base/catalog.json",
  "beta": false,
  "auto_send_bugs": false,
  "bug_api": "$base/api/bug",
  "app_update_base": "$update_base",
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
HOME="$demo_home" XDG_CONFIG_HOME="$demo_home/.config" XDG_DATA_HOME="$demo_home/.local/share" \
  KELVORS_MODS_CATALOG="$base/catalog.json" KELVORS_MODS_BUG_API="$base/api/bug" \
  "$installed/kelvors-mods" || status=$?
if [ -f "$installed/started.txt" ]; then
  said=$(head -n 1 "$installed/started.txt")
  echo "demo: the application updated itself; the newer build says: $said"
  # The newer build of the demo is a stand-in that only says it started, so no window of it opens:
  # a message window says what happened, where the demo's window would otherwise just go away.
  if command -v xmessage >/dev/null 2>&1; then
    xmessage -center -buttons OK:0 "Kelvor's Mods updated itself: the newer build took its place and started
($said). In the demo that build is a stand-in that only says so; a real update opens
the new version's window here." 2>/dev/null || true
  fi
fi
exit "$status"
