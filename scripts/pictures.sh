#!/usr/bin/env bash
# Pictures of the process form for docs/, from a real run on the demo data: starts the accounting
# receiver and the application server on the demo database that scripts/demo.sh left under
# $ORVALO_ROOT (else ~/.local/share/orvalo), and under Xvfb with the openbox window manager shows
# the host shell with the entries of the demo date queried, once with a workspace of 751 x 532
# (the form's design size) and once maximised on a 1280 x 900 screen.
#
#   scripts/demo.sh && scripts/pictures.sh [build folder, default build/demo] [output folder, default docs]
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${1:-}" != --inner ]]; then
  exec xvfb-run -a -s "-screen 0 1280x900x24" bash "$0" --inner "${1:-build/demo}" "${2:-docs}"
fi
B=$(realpath "$2"); OUT=$(realpath "$3")
ROOT=${ORVALO_ROOT:-${XDG_DATA_HOME:-$HOME/.local/share}/orvalo}
export ORVALO_ROOT=$ROOT
W=$ROOT/demo
[[ -s "$W/orvalo.db" ]] || { echo "pictures.sh: no hay base de demostración en $W (ejecute scripts/demo.sh)" >&2; exit 1; }
TMP=$(mktemp -d)
PIDS=()
trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$TMP"' EXIT
( umask 077; sed -n 's/^AdminPassword=//p' "$B/src/server/onmixtal-server.ini" | head -n1 > "$TMP/pw" )
wait_file() { for _ in $(seq 1 200); do [[ -s "$1" ]] && return 0; sleep 0.05; done; return 1; }
"$B/src/accounting/accounting-receiver" --ledger "$W/ledger.db" --accounts "$W/accounts.txt" --port 0 \
  --port-file "$TMP/r.port" >"$TMP/receiver.log" 2>&1 &
PIDS+=($!); wait_file "$TMP/r.port"
"$B/src/server/onmixtal-server" --database "$W/orvalo.db" --port 0 --port-file "$TMP/s.port" \
  --accounting-url "http://127.0.0.1:$(cat "$TMP/r.port")/documents" >"$TMP/server.log" 2>&1 &
PIDS+=($!); wait_file "$TMP/s.port"
openbox >/dev/null 2>&1 &
PIDS+=($!)
sleep 1
# name, then host-shell options; the shell queries (--export) and closes itself after 7 s.
shot() {
  local name=$1; shift
  env LANG=es_CO.UTF-8 LC_ALL= XDG_CONFIG_HOME="$TMP/config" "$B/src/shell/host-shell" \
    --server "127.0.0.1:$(cat "$TMP/s.port")" --user ADMIN --company 1 --password-file "$TMP/pw" \
    --plugin-path "$B/src/plugin/libnmixtal.so" --date 30/11/2026 --export "$TMP/$name.csv" \
    --quit-after 7000 "$@" >"$TMP/$name.log" 2>&1 &
  local sh=$!
  sleep 5
  local id
  id=$(xwininfo -root -tree | grep "Orvalo Nómina - Interfaz" | head -1 | awk '{print $1}' || true)
  if [[ -n "$id" ]]; then import -window "$id" "$OUT/$name.png"; else import -window root "$OUT/$name.png"; fi
  wait "$sh" || true
  echo "$OUT/$name.png: $(grep '^Forma' "$TMP/$name.log" || true)"
}
shot form-751x532 --workspace-size 751x532
shot form-1280x900
