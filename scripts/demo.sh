#!/usr/bin/env bash
# The main job on a fresh machine: builds, creates the demo SQLite database, adds the demo user,
# starts the accounting receiver and the application server on loopback, runs the host shell
# (a window when there is a display, batch mode otherwise) through one run of the interface on
# the demo date, and stops what it started.
#
#   scripts/demo.sh                 # everything, with the defaults below
#   ORV_DEMO_BATCH=1 scripts/demo.sh   # batch mode even when a display is there
#
# Settings (environment): ORV_DEMO_BUILD (build folder, build/demo), ORV_DEMO_ENTRIES (payroll
# entries of the demo company, 2000), ORV_DEMO_KIND (contable or factura), ORV_DEMO_NOTE,
# ORV_DEMO_SKIP_DEPS=1 (do not run scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$(pwd)
BUILD=${ORV_DEMO_BUILD:-$SRC/build/demo}
ENTRIES=${ORV_DEMO_ENTRIES:-2000}
KIND=${ORV_DEMO_KIND:-contable}
NOTE=${ORV_DEMO_NOTE:-Nómina noviembre 2026}
DEMO_DATE_ISO=2026-11-30
DEMO_DATE=30/11/2026  # the Spanish (Colombia) short date format the demo runs with

if [[ "${ORV_DEMO_SKIP_DEPS:-0}" != 1 ]]; then
  bash scripts/install-deps.sh
fi
echo "== Compilando en $BUILD"
cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_BENCH=OFF >/dev/null
cmake --build "$BUILD" --target orv-db onmixtal-server accounting-receiver host-shell nmixtal

WORK=$(mktemp -d -t orvalo-demo.XXXXXX)
PIDS=()
cleanup() {
  local status=$?
  for pid in "${PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  if [[ $status -ne 0 ]]; then
    echo "== La demostración falló (código $status); registros en $WORK" >&2
  else
    rm -rf "$WORK"
  fi
  exit $status
}
trap cleanup EXIT

export ORVALO_ROOT=$WORK/root
mkdir -p "$ORVALO_ROOT"
DB=$WORK/orvalo.db

echo "== Base de datos de demostración"
"$BUILD/db/tool/orv-db" create --driver SQLite --database "$DB"
"$BUILD/db/tool/orv-db" demo --driver SQLite --database "$DB" --entries "$ENTRIES" --date "$DEMO_DATE_ISO"

echo "== Usuario de demostración"
"$BUILD/src/server/onmixtal-server" --database "$DB" --demo-user
# The demo password is the one the shipped settings file documents; it reaches the shell through
# a file only this user can read, never the command line.
PASSWORD_FILE=$WORK/password
( umask 077; sed -n 's/^AdminPassword=//p' "$BUILD/src/server/onmixtal-server.ini" | head -n1 > "$PASSWORD_FILE" )
if [[ ! -s "$PASSWORD_FILE" ]]; then
  echo "No se encontró la contraseña de demostración en onmixtal-server.ini" >&2
  exit 1
fi

# Waits for a port file and prints the port.
wait_port() {
  local file=$1 pid=$2
  for _ in $(seq 1 200); do
    if [[ -s "$file" ]]; then cat "$file"; return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then return 1; fi
    sleep 0.05
  done
  return 1
}

echo "== Servicio contable (accounting-receiver)"
sqlite3 "$DB" "SELECT DISTINCT TRIM(COD_CUEN) FROM NM_NCMCO;" > "$WORK/accounts.txt"
"$BUILD/src/accounting/accounting-receiver" --ledger "$WORK/ledger.db" --accounts "$WORK/accounts.txt" \
  --port 0 --port-file "$WORK/receiver.port" > "$WORK/receiver.log" 2>&1 &
PIDS+=($!)
RECEIVER_PORT=$(wait_port "$WORK/receiver.port" "${PIDS[-1]}") || { cat "$WORK/receiver.log" >&2; exit 1; }
echo "   escuchando en 127.0.0.1:$RECEIVER_PORT"

echo "== Servidor de aplicaciones (onmixtal-server)"
"$BUILD/src/server/onmixtal-server" --database "$DB" --port 0 --port-file "$WORK/server.port" \
  --accounting-url "http://127.0.0.1:$RECEIVER_PORT" > "$WORK/server.log" 2>&1 &
PIDS+=($!)
SERVER_PORT=$(wait_port "$WORK/server.port" "${PIDS[-1]}") || { cat "$WORK/server.log" >&2; exit 1; }
echo "   escuchando en 127.0.0.1:$SERVER_PORT"

SHELL_ARGS=(--server "127.0.0.1:$SERVER_PORT" --user ADMIN --company 1 --password-file "$PASSWORD_FILE"
            --plugin-path "$BUILD/src/plugin/libnmixtal.so"
            --date "$DEMO_DATE" --kind "$KIND" --note "$NOTE" --xml)
if [[ -n "${DISPLAY:-}" && "${ORV_DEMO_BATCH:-0}" != 1 ]]; then
  echo "== Anfitrión con ventana: la ejecución empieza sola y la ventana se cierra al terminar"
  set +e
  env LANG=es_CO.UTF-8 LC_ALL= "$BUILD/src/shell/host-shell" --unattended "${SHELL_ARGS[@]}"
  STATUS=$?
  set -e
else
  echo "== Anfitrión por lotes"
  set +e
  env LANG=es_CO.UTF-8 LC_ALL= QT_QPA_PLATFORM=offscreen "$BUILD/src/shell/host-shell" --batch "${SHELL_ARGS[@]}"
  STATUS=$?
  set -e
fi
if [[ $STATUS -eq 0 ]]; then
  echo "== Ejecución terminada con éxito"
else
  echo "== La ejecución terminó con el código $STATUS" >&2
fi
exit $STATUS
