#!/usr/bin/env bash
# The main job on a fresh machine: builds, creates the demo SQLite database, adds the demo user,
# starts the accounting receiver and the application server on loopback, runs the host shell
# (a window when there is a display, batch mode otherwise) through one run of the interface on
# the demo date, and stops what it started. What it made (database, ledger, responses, error
# reports, logs) stays under one folder it prints at the end: $ORVALO_ROOT when set, else
# ~/.local/share/orvalo. A second run reuses that database and shows what a second posting of
# the same payroll does.
#
#   scripts/demo.sh                 # everything, with the defaults below
#   scripts/demo.sh --fresh         # forgets the earlier demo's database, ledger and answers first
#   scripts/demo.sh --books diario  # posts into the journal of the books too (hledger, ledger)
#   scripts/demo.sh --books gnucash # posts into a GnuCash book instead (the GnuCash connector)
#   ORV_DEMO_BATCH=1 scripts/demo.sh   # batch mode even when a display is there
#
# Books (--books B, or ORV_DEMO_BOOKS): where the payroll is posted.
#   receptor   the reference accounting receiver and its ledger (the default)
#   gnucash    the GnuCash connector in the receiver's place, posting into the SQLite GnuCash
#              book demo/libro.gnucash through GnuCash's engine (docs/gnucash.md)
#   diario     the same receiver keeping the journal of the books beside its ledger, checked
#              at the end with hledger check --strict and ledger --pedantic when they are there
#
# Settings (environment): ORV_DEMO_BUILD (build folder, build/demo), ORV_DEMO_ENTRIES (payroll
# entries of the demo company, 2000), ORV_DEMO_KIND (contable or factura), ORV_DEMO_NOTE,
# ORV_DEMO_SKIP_DEPS=1 (do not run scripts/install-deps.sh).
set -euo pipefail
FRESH=0
BOOKS=${ORV_DEMO_BOOKS:-receptor}
BOOKS_KINDS="receptor diario gnucash"  # each one a case in start_books and show_books below
while [[ $# -gt 0 ]]; do
  case $1 in
    --fresh) FRESH=1 ;;
    --books) [[ $# -ge 2 ]] || { echo "demo.sh: --books pide uno de: $BOOKS_KINDS" >&2; exit 2; }
             BOOKS=$2; shift ;;
    --books=*) BOOKS=${1#--books=} ;;
    -h|--help)
      sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
      exit 0 ;;
    *) echo "demo.sh: opción desconocida: $1 (use --fresh, --books o --help)" >&2; exit 2 ;;
  esac
  shift
done
if [[ " $BOOKS_KINDS " != *" $BOOKS "* ]]; then
  echo "demo.sh: libros desconocidos: $BOOKS (use uno de: $BOOKS_KINDS)" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
# What the demo makes holds payroll data (the database with its password hashes, the ledger, the
# answers, the CSV of the entries, the logs naming users): this user's alone, whatever the umask.
umask 077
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
cmake --build "$BUILD" --target orv-db onmixtal-server accounting-receiver host-shell nmixtal gnucash_connector

# Everything the demo makes stays under one folder: the root of the programs' files.
ROOT=${ORVALO_ROOT:-${XDG_DATA_HOME:-$HOME/.local/share}/orvalo}
export ORVALO_ROOT=$ROOT
WORK=$ROOT/demo
if [[ $FRESH == 1 ]]; then
  echo "== --fresh: se borra la demostración anterior ($WORK y las respuestas de ADMIN)"
  rm -rf "$WORK" "$ROOT/ridi/nm/wrk/ADMIN"
fi
mkdir -p "$WORK"
PIDS=()
PASSWORD_FILE=""
cleanup() {
  local status=$?
  for pid in "${PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  [[ -n "$PASSWORD_FILE" ]] && rm -f "$PASSWORD_FILE"
  if [[ $status -ne 0 ]]; then
    echo "== La demostración falló (código $status); registros en $WORK" >&2
  fi
  exit $status
}
trap cleanup EXIT

DB=$WORK/orvalo.db
if [[ -s "$DB" ]]; then
  echo "== Base de datos de demostración: se reutiliza $DB (scripts/demo.sh --fresh para empezar de nuevo)"
else
  echo "== Base de datos de demostración"
  "$BUILD/db/tool/orv-db" create --driver SQLite --database "$DB"
  "$BUILD/db/tool/orv-db" demo --driver SQLite --database "$DB" --entries "$ENTRIES" --date "$DEMO_DATE_ISO"
  echo "== Usuario de demostración"
  "$BUILD/src/server/onmixtal-server" --database "$DB" --demo-user
fi
# The demo password is the one the shipped settings file documents; it reaches the shell through
# a file only this user can read, never the command line, and the file goes when the demo ends.
PASSWORD_FILE=$(umask 077; mktemp "$WORK/password.XXXXXX")
sed -n 's/^AdminPassword=//p' "$BUILD/src/server/onmixtal-server.ini" | head -n1 > "$PASSWORD_FILE"
if [[ ! -s "$PASSWORD_FILE" ]]; then
  echo "No se encontró la contraseña de demostración en onmixtal-server.ini" >&2
  exit 1
fi

# Waits for a port file and prints the port.
wait_port() {
  local file=$1 pid=$2 tries=${3:-200}
  for _ in $(seq 1 "$tries"); do
    if [[ -s "$file" ]]; then cat "$file"; return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then return 1; fi
    sleep 0.05
  done
  return 1
}

# The chart: each account of the catalogue with its sub-account ("510506-01"), as the vouchers name them.
sqlite3 "$DB" "SELECT DISTINCT TRIM(COD_CUEN) || CASE WHEN TRIM(SUB_CUE1) = '' THEN '' ELSE '-' || TRIM(SUB_CUE1) END
               FROM NM_NCMCO ORDER BY 1;" > "$WORK/accounts.txt"
rm -f "$WORK/receiver.port" "$WORK/server.port"
JOURNAL=$WORK/books.journal
GNUCASH_BOOK=$WORK/libro.gnucash
SERVICE_LOG=$WORK/receiver.log

# Starts the reference receiver with the extra options given; sets ACCOUNTING_URL.
start_receiver() {
  echo "== Servicio contable (accounting-receiver)"
  "$BUILD/src/accounting/accounting-receiver" --ledger "$WORK/ledger.db" --accounts "$WORK/accounts.txt" \
    --port 0 --port-file "$WORK/receiver.port" "$@" >> "$WORK/receiver.log" 2>&1 &
  PIDS+=($!)
  RECEIVER_PORT=$(wait_port "$WORK/receiver.port" "${PIDS[-1]}") || { cat "$WORK/receiver.log" >&2; exit 1; }
  echo "   escuchando en 127.0.0.1:$RECEIVER_PORT"
  ACCOUNTING_URL="http://127.0.0.1:$RECEIVER_PORT/documents"
}

# Starts the GnuCash connector in the receiver's place (same contract and port file); sets
# ACCOUNTING_URL. A new book is written account by account, each synced: up to a minute on a disk.
start_gnucash() {
  echo "== Conector GnuCash (gnucash-connector)"
  SERVICE_LOG=$WORK/gnucash.log
  /usr/bin/python3 "$BUILD/src/gnucash/gnucash-connector" --book "$GNUCASH_BOOK" --create \
    --accounts "$WORK/accounts.txt" --port 0 --port-file "$WORK/receiver.port" >> "$SERVICE_LOG" 2>&1 &
  PIDS+=($!)
  RECEIVER_PORT=$(wait_port "$WORK/receiver.port" "${PIDS[-1]}" 1200) || { cat "$SERVICE_LOG" >&2; exit 1; }
  echo "   escuchando en 127.0.0.1:$RECEIVER_PORT; libro GnuCash: $GNUCASH_BOOK"
  ACCOUNTING_URL="http://127.0.0.1:$RECEIVER_PORT/documents"
}

# The service the application server posts to, for the books chosen.
start_books() {
  case $BOOKS in
    gnucash)  start_gnucash ;;
    receptor) start_receiver ;;
    diario)   start_receiver --journal "$JOURNAL"
              echo "   diario de los libros: $JOURNAL" ;;
  esac
}

# Where the books are, and what their own tools say of them.
show_books() {
  if [[ $BOOKS == gnucash ]]; then
    echo "   libro GnuCash:     $GNUCASH_BOOK (en GnuCash: Archivo > Abrir, de solo lectura mientras el conector corre)"
    echo "     índice de claves del conector: $GNUCASH_BOOK.claves"
  else
    echo "   libro contable:    $WORK/ledger.db"
  fi
  case $BOOKS in
    diario)
      echo "   diario de los libros: $JOURNAL"
      if command -v hledger >/dev/null; then
        if hledger -f "$JOURNAL" check --strict; then
          echo "     hledger check --strict: correcto"
        else
          echo "     hledger check --strict: con errores (arriba)" >&2
        fi
        echo "     saldos (hledger -f $JOURNAL bal --flat):"
        hledger -f "$JOURNAL" bal --flat | sed 's/^/       /'
      fi
      if command -v ledger >/dev/null; then
        if ledger -f "$JOURNAL" --pedantic bal >/dev/null; then
          echo "     ledger --pedantic bal: correcto"
        else
          echo "     ledger --pedantic bal: con errores (arriba)" >&2
        fi
      fi
      echo "     (más consultas en docs/accounting.md, \"How an accountant reads it\")" ;;
  esac
}

start_books

echo "== Servidor de aplicaciones (onmixtal-server)"
"$BUILD/src/server/onmixtal-server" --database "$DB" --port 0 --port-file "$WORK/server.port" \
  --accounting-url "$ACCOUNTING_URL" >> "$WORK/server.log" 2>&1 &
PIDS+=($!)
SERVER_PORT=$(wait_port "$WORK/server.port" "${PIDS[-1]}") || { cat "$WORK/server.log" >&2; exit 1; }
echo "   escuchando en 127.0.0.1:$SERVER_PORT"

SHELL_ARGS=(--server "127.0.0.1:$SERVER_PORT" --user ADMIN --company 1 --password-file "$PASSWORD_FILE"
            --plugin-path "$BUILD/src/plugin/libnmixtal.so"
            --date "$DEMO_DATE" --kind "$KIND" --note "$NOTE" --xml)
echo "== Movimientos de la fecha a una hoja de cálculo (CSV)"
env LANG=es_CO.UTF-8 LC_ALL= QT_QPA_PLATFORM=offscreen "$BUILD/src/shell/host-shell" --batch \
  --server "127.0.0.1:$SERVER_PORT" --user ADMIN --company 1 --password-file "$PASSWORD_FILE" \
  --plugin-path "$BUILD/src/plugin/libnmixtal.so" --date "$DEMO_DATE" --export "$WORK/movimientos.csv" | grep -v '^Complemento'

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
case $STATUS in
  0) echo "== Ejecución terminada con éxito" ;;
  1) echo "== La ejecución terminó con errores (código 1): vea el reporte de errores" ;;
  *) echo "== La ejecución terminó con el código $STATUS" >&2 ;;
esac
echo "== Resultados de la demostración en $ROOT"
echo "   base de datos:     $DB"
show_books
echo "   movimientos (CSV): $WORK/movimientos.csv"
echo "   registros:         $WORK/server.log, $SERVICE_LOG"
echo "   respuestas del servicio y reportes de errores (PDF, cuando una ejecución termina con errores):"
find "$ROOT/ridi" -type f \( -name 'ONmIxtalResponse*' -o -name 'RptErrores*' \) 2>/dev/null | sort | sed 's/^/     /'
echo "   (una segunda ejecución reutiliza la base de datos y muestra qué hace un segundo envío de la misma nómina;"
echo "    scripts/demo.sh --fresh empieza de nuevo)"
# A run that went through and reported errors (a second posting refused, say) is a result to look
# at, not a failure of the demo.
if [[ $STATUS -le 1 ]]; then exit 0; fi
exit $STATUS
