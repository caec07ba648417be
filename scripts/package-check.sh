#!/usr/bin/env bash
# Builds the Debian packages from a fresh clone of this checkout's HEAD and checks them:
#   1. a fresh clone, configured as a packager builds (Release, prefix /usr), the packages by CPack
#   2. lintian on the packages; systemd-analyze verify and security --offline=true on both units
#   3. with --chroot DIR (root only): a clean Debian 12 in DIR (debootstrap bookworm, unless DIR
#      already holds one), the packages installed with apt-get install ./….deb, the receiver and
#      the server started as their units start them (the units' ExecStart lines, as the user
#      orvalo, in a network namespace of their own with only loopback), a demonstration database
#      made with the installed orv-db, a batch run through the installed host shell, then
#      apt-get purge and the files left behind listed. DIR is removed at the end unless --keep.
#   scripts/package-check.sh [--chroot DIR] [--keep] [--out DIR]
# Prints the lintian, systemd-analyze and run outputs; exits non-zero on the first failure.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
CHROOT=""; KEEP=0; OUT=""
while [ $# -gt 0 ]; do
  case $1 in
    --chroot) CHROOT=$2; shift ;;
    --keep) KEEP=1 ;;
    --out) OUT=$2; shift ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "package-check.sh: opción desconocida: $1" >&2; exit 2 ;;
  esac
  shift
done
WORK=$(mktemp -d /tmp/orv-package.XXXXXX)
OUT=${OUT:-$WORK/debs}
mkdir -p "$OUT"
cleanup() {
  if [ -n "$CHROOT" ] && [ -d "$CHROOT" ]; then
    for m in proc dev/pts dev; do mountpoint -q "$CHROOT/$m" && umount -l "$CHROOT/$m" || true; done
    [ $KEEP = 1 ] || rm -rf --one-file-system "$CHROOT"
  fi
  rm -rf "$WORK/clone" "$WORK/build"
  [ "$OUT" = "$WORK/debs" ] || rm -rf "$WORK"
}
trap cleanup EXIT

echo "== fresh clone of $(git -C "$SRC" rev-parse --short HEAD)"
git clone -q --no-hardlinks "$SRC" "$WORK/clone"
cmake -S "$WORK/clone" -B "$WORK/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DORV_BENCH=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$WORK/build" -j"${JOBS:-8}" --target onmixtal-server accounting-receiver host-shell nmixtal orv-db
(cd "$WORK/build" && cpack -G DEB -B "$OUT" >/dev/null)
rm -rf "$OUT/_CPack_Packages"
ls -l "$OUT"/*.deb

echo "== lintian"
lintian --tag-display-limit 0 "$OUT"/*.deb 2>&1 | grep -v 'running with root privileges' || true
echo "lintian: done"

echo "== service units"
UNITS=$WORK/units
mkdir -p "$UNITS"
for deb in "$OUT"/orvalo-server_*.deb "$OUT"/orvalo-receiver_*.deb; do dpkg-deb -x "$deb" "$UNITS/root"; done
for u in onmixtal-server accounting-receiver; do
  f=$UNITS/root/lib/systemd/system/$u.service
  # verify needs the programs the unit names: the root of the unpacked packages stands for /.
  systemd-analyze verify --root="$UNITS/root" "$f" 2>&1 | grep -v 'Failed to .* /usr/bin' || true
  echo "systemd-analyze verify $u.service: exit ${PIPESTATUS[0]}"
  systemd-analyze security --offline=true "$f" 2>&1 | tail -n 1
done

[ -n "$CHROOT" ] || exit 0
[ "$(id -u)" = 0 ] || { echo "--chroot needs root" >&2; exit 1; }
echo "== clean Debian 12 in $CHROOT"
if [ ! -x "$CHROOT/usr/bin/apt-get" ]; then
  debootstrap bookworm "$CHROOT" >"$WORK/debootstrap.log" 2>&1 || { tail "$WORK/debootstrap.log"; exit 1; }
fi
mount -t proc proc "$CHROOT/proc"
mount --bind /dev "$CHROOT/dev"
in_root() { chroot "$CHROOT" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root "$@"; }
in_root find / -xdev -path /proc -prune -o -print | sort >"$WORK/before.txt"
mkdir -p "$CHROOT/tmp/debs"
cp "$OUT"/*.deb "$CHROOT/tmp/debs/"
echo "== apt-get install ./….deb"
in_root sh -c 'cd /tmp/debs && apt-get install -y -q ./*.deb' >"$WORK/apt-install.log" 2>&1 || { tail -n 30 "$WORK/apt-install.log"; exit 1; }
grep -E '^(Setting up orvalo|The following NEW)' "$WORK/apt-install.log" || true
rm -rf "$CHROOT/tmp/debs"

# The run as the units run it, in a network namespace with only loopback (its fixed ports are
# then the units' own, and nothing outside sees them).
cat >"$CHROOT/tmp/run.sh" <<'RUN'
#!/bin/sh
set -eu
as_orvalo() { setpriv --reuid orvalo --regid orvalo --init-groups --no-new-privs "$@"; }
unit_exec() { sed -n 's/^ExecStart=//p' "/lib/systemd/system/$1.service"; }
unit_env() { sed -n 's/^Environment=//p' "/lib/systemd/system/$1.service" | tr '\n' ' '; }
# What systemd does for StateDirectory= and UMask=.
for d in orvalo orvalo-receiver; do install -d -o orvalo -g orvalo -m 0700 "/var/lib/$d"; done
umask 077
echo "-- demo database with the installed orv-db"
as_orvalo env ORVALO_ROOT=/var/lib/orvalo sh -c 'mkdir -p /var/lib/orvalo/Data &&
  orv-db create --driver SQLite --database /var/lib/orvalo/Data/orvalo.db &&
  orv-db demo --driver SQLite --database /var/lib/orvalo/Data/orvalo.db --entries 2000 --date 2026-11-30'
echo "Demo.Paquete.2027" >/tmp/password
chmod 0644 /tmp/password
as_orvalo env ORVALO_ROOT=/var/lib/orvalo onmixtal-server --config /etc/orvalo/onmixtal-server.ini \
  --add-user ADMIN --company 1 --password-file /tmp/password
# The administrator's settings: the accounts the receiver knows and where the server posts.
cat /tmp/accounts.txt >>/etc/orvalo/accounts.txt
sed -i 's|^; Url=.*|Url=http://127.0.0.1:8430/documents\nKeyFile=/etc/orvalo/accounting.key|' /etc/orvalo/onmixtal-server.ini
echo "-- accounting-receiver: $(unit_exec accounting-receiver)"
as_orvalo env $(unit_env accounting-receiver) $(unit_exec accounting-receiver) >/tmp/receiver.log 2>&1 &
RECEIVER=$!
echo "-- onmixtal-server: $(unit_exec onmixtal-server)"
as_orvalo env $(unit_env onmixtal-server) $(unit_exec onmixtal-server) >/tmp/server.log 2>&1 &
SERVER=$!
for f in receiver server; do
  n=0
  until grep -q 'listening on' /tmp/$f.log; do
    n=$((n + 1)); [ $n -lt 600 ] || { cat /tmp/$f.log; exit 1; }
    sleep 0.1
  done
  grep 'listening on' /tmp/$f.log
done
echo "-- batch run through the installed host shell"
set +e
env ORVALO_ROOT=/tmp/shell-root LANG=es_CO.UTF-8 host-shell --batch --server 127.0.0.1:8420 --user ADMIN \
  --company 1 --password-file /tmp/password --date 30/11/2026 --kind contable --note "Nómina noviembre 2026" --xml
STATUS=$?
set -e
echo "host-shell exit: $STATUS"
kill -TERM $SERVER $RECEIVER
wait $SERVER; echo "onmixtal-server exit after SIGTERM: $?"
wait $RECEIVER; echo "accounting-receiver exit after SIGTERM: $?"
rm -rf /tmp/shell-root /tmp/password /tmp/accounts.txt /tmp/server.log /tmp/receiver.log
exit $STATUS
RUN
# The demo's account codes, as scripts/demo.sh takes them (the chroot has no sqlite3 command).
"$WORK/build/db/tool/orv-db" create --driver SQLite --database "$WORK/accounts.db" >/dev/null
"$WORK/build/db/tool/orv-db" demo --driver SQLite --database "$WORK/accounts.db" --entries 2000 --date 2026-11-30 >/dev/null
sqlite3 "$WORK/accounts.db" "SELECT DISTINCT TRIM(COD_CUEN) FROM NM_NCMCO;" >"$CHROOT/tmp/accounts.txt"
echo "== the units' ExecStart lines, as the user orvalo"
unshare --net sh -c "ip link set lo up && chroot '$CHROOT' env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root sh -c 'exec 2>&1; /tmp/run.sh'" || { echo "run failed"; exit 1; }
rm -f "$CHROOT/tmp/run.sh"

echo "== apt-get purge"
in_root apt-get purge -y -q --autoremove 'orvalo-*' >"$WORK/apt-purge.log" 2>&1 || { tail -n 30 "$WORK/apt-purge.log"; exit 1; }
grep -E '^(Purging|Removing) .*orvalo' "$WORK/apt-purge.log" || true
in_root find / -xdev -path /proc -prune -o -print | sort >"$WORK/after.txt"
echo "-- files left behind (outside apt's and dpkg's own logs and caches):"
comm -13 "$WORK/before.txt" "$WORK/after.txt" | grep -vE '^/(var/log|var/cache/(apt|debconf|ldconfig)|var/lib/(apt|dpkg|systemd/deb-systemd))' || true
echo "-- of them owned by orvalo:"
in_root find / -xdev \( -path /proc -o -path /dev \) -prune -o \( -user orvalo -o -name '*orvalo*' \) -print || true
