#!/usr/bin/env bash
# The install tree works wherever it is put: installs the build into a temporary folder, moves
# the tree elsewhere, and runs the installed programs from there with no build folder to lean on.
# Checks: no RUNPATH names the build folder; every program answers --version; host-shell answers
# --help and --version without a display; the shell finds the installed plug-in by itself; the
# server reads the installed settings file, which holds no demonstration password.
#   install_tree.sh <build dir>
set -euo pipefail
BUILD=$(cd "$1" && pwd)
T=$(mktemp -d /tmp/orv-install.XXXXXX)
trap 'rm -rf "$T"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

DESTDIR="$T/stage" cmake --install "$BUILD" >/dev/null
PREFIX=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$BUILD/CMakeCache.txt")
[ -d "$T/stage$PREFIX/bin" ] || fail "no bin folder under $T/stage$PREFIX"
# The whole staged tree moves (for the prefix /usr the settings lie outside it, in /etc).
mv "$T/stage" "$T/moved"
ROOT=$T/moved$PREFIX
export ORVALO_ROOT=$T/root XDG_CONFIG_HOME=$T/config
mkdir -p "$ORVALO_ROOT" "$XDG_CONFIG_HOME"

# RUNPATHs relative to $ORIGIN only.
while IFS= read -r f; do
  rp=$(readelf -d "$f" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  case $rp in
    *"$BUILD"*|*/work/*) fail "$f carries the RUNPATH $rp" ;;
    ""|'$ORIGIN'*) ;;
    *) fail "$f carries a RUNPATH not relative to \$ORIGIN: $rp" ;;
  esac
done < <(find "$T/moved" -type f \( -name '*.so' -o -perm -u+x \) -exec sh -c 'file -b "$1" | grep -q ELF' _ {} \; -print)

for p in onmixtal-server accounting-receiver orv-db host-shell; do
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$ROOT/bin/$p" --version) || fail "$p --version: exit $?"
  [[ $out =~ ^$p\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "$p --version printed: $out"
done
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$ROOT/bin/host-shell" --help) || fail "host-shell --help: exit $?"
[[ $out == Uso:* ]] || fail "host-shell --help printed: $out"

# The plug-in from the private library folder, without --plugin-path.
out=$(env -u DISPLAY "$ROOT/bin/host-shell" --batch --no-sign-in --user ANA </dev/null) || fail "host-shell --batch: exit $?"
[[ $out == *"Complemento iniciado"* ]] || fail "host-shell did not load the installed plug-in: $out"

# The installed settings: read by the server (its demonstration password, once set, is used).
"$ROOT/bin/orv-db" create --driver SQLite --database "$T/demo.db" >/dev/null
"$ROOT/bin/orv-db" demo --driver SQLite --database "$T/demo.db" --entries 0 >/dev/null
ini=$(find "$T/moved" -name onmixtal-server.ini -path '*/etc/orvalo/*')
[ -n "$ini" ] && [ -f "$ini" ] || fail "no installed settings file under $T/moved"
if err=$("$ROOT/bin/onmixtal-server" --database "$T/demo.db" --demo-user 2>&1); then
  fail "the installed settings hold a demonstration password: $err"
fi
[[ $err == *"AdminPassword"* ]] || fail "--demo-user without a password said: $err"
sed -i 's/^; AdminPassword=$/AdminPassword=Clave.De.Prueba.1/' "$ini"
out=$("$ROOT/bin/onmixtal-server" --database "$T/demo.db" --demo-user 2>&1) || fail "--demo-user: $out"
[[ $out == "Usuario ADMIN listo"* ]] || fail "--demo-user printed: $out"
