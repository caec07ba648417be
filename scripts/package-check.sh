#!/usr/bin/env bash
# Builds the Debian packages from a fresh clone of this checkout's HEAD and checks them:
#   1. a fresh clone, configured as a packager builds (Release with Debian's hardening flags, prefix
#      /usr), the packages by CPack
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
# Debian's own build flags with every hardening option (fortified functions, stack protector,
# bindnow, ...), on top of Release's optimisation: the build a packager makes.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CPPFLAGS=$(dpkg-buildflags --get CPPFLAGS)
CFLAGS="$(dpkg-buildflags --get CFLAGS) $CPPFLAGS" CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $CPPFLAGS" \
  LDFLAGS=$(dpkg-buildflags --get LDFLAGS) \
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
for deb in "$OUT"/orvalo-server_*.deb "$OUT"/orvalo-receiver_*.deb "$OUT"/orvalo-gnucash-connector_*.deb; do dpkg-deb -x "$deb" "$UNITS/root"; done
for u in onmixtal-server accounting-receiver gnucash-connector; do
  f=$UNITS/root/lib/systemd/system/$u.service
  # Without --chroot, verify runs on the unpacked packages (it names the units of the system it
  # lacks there); with --chroot, again on the installed system below.
  [ -n "$CHROOT" ] || { systemd-analyze verify --man=no --root="$UNITS/root" "$f" 2>&1 || true; }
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
in_root dpkg-query -W -f '${Package}\n' | sort >"$WORK/packages-before.txt"
mkdir -p "$CHROOT/tmp/debs"
cp "$OUT"/*.deb "$CHROOT/tmp/debs/"
echo "== apt-get install ./….deb"
in_root sh -c 'cd /tmp/debs && apt-get install -y -q ./*.deb' >"$WORK/apt-install.log" 2>&1 || { tail -n 30 "$WORK/apt-install.log"; exit 1; }
grep -E '^(Setting up orvalo|The following NEW)' "$WORK/apt-install.log" || true
rm -rf "$CHROOT/tmp/debs"
for u in onmixtal-server accounting-receiver gnucash-connector; do
  rc=0
  # --man=no: the minimal system has no man command (the pages are in the packages).
  in_root systemd-analyze verify --man=no /lib/systemd/system/$u.service 2>&1 || rc=$?
  echo "systemd-analyze verify $u.service (installed): exit $rc"
done

# The run as the units run it, in a network namespace with only loopback (its fixed ports are
# then the units' own, and nothing outside sees them): the ExecStart and Environment lines of the
# installed units, started as the user orvalo inside the chroot; the probes (curl, promtool) and
# the checks of the backups from outside it, in the same namespace.
cat >"$CHROOT/tmp/start.sh" <<'RUN'
#!/bin/sh
# Inside the chroot: what systemd does for StateDirectory= and UMask=, then each unit's
# ExecStart as the user orvalo; their process ids go to /tmp/pids.
set -eu
for d in orvalo orvalo-receiver; do install -d -o orvalo -g orvalo -m 0700 "/var/lib/$d"; done
umask 077
: >/tmp/pids
for u in accounting-receiver onmixtal-server; do
  exec_line=$(sed -n 's/^ExecStart=//p' "/lib/systemd/system/$u.service")
  environment=$(sed -n 's/^Environment=//p' "/lib/systemd/system/$u.service" | tr '\n' ' ')
  echo "-- $u: ExecStart=$exec_line"
  # setpriv execs the program: the id started is the service's own.
  setpriv --reuid orvalo --regid orvalo --init-groups --no-new-privs env $environment $exec_line \
    </dev/null >"/tmp/$u.log" 2>&1 &
  echo $! >>/tmp/pids
done
RUN
cat >"$WORK/netns.sh" <<NETNS
#!/usr/bin/env bash
set -euo pipefail
ip link set lo up
in_chroot() { chroot "$CHROOT" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "\$@"; }
as_orvalo() { in_chroot setpriv --reuid orvalo --regid orvalo --init-groups env ORVALO_ROOT=/var/lib/orvalo "\$@"; }
stop_services() {
  for pid in \$(cat "$CHROOT/tmp/pids" 2>/dev/null); do kill -TERM "\$pid" 2>/dev/null || true; done
  for pid in \$(cat "$CHROOT/tmp/pids" 2>/dev/null); do
    while kill -0 "\$pid" 2>/dev/null && [ "\$(cut -d' ' -f3 /proc/\$pid/stat 2>/dev/null)" != Z ]; do sleep 0.1; done
  done
}
trap stop_services EXIT
echo "-- demo database with the installed orv-db (as orvalo)"
in_chroot install -d -o orvalo -g orvalo -m 0700 /var/lib/orvalo /var/lib/orvalo/Data
as_orvalo orv-db create --driver SQLite --database /var/lib/orvalo/Data/orvalo.db
as_orvalo orv-db demo --driver SQLite --database /var/lib/orvalo/Data/orvalo.db --entries 2000 --date 2026-11-30
echo "Demo.Paquete.2027" >"$CHROOT/tmp/password"
chmod 0644 "$CHROOT/tmp/password"
as_orvalo onmixtal-server --config /etc/orvalo/onmixtal-server.ini --add-user ADMIN --company 1 --password-file /tmp/password
# The administrator's settings: the accounts the receiver knows and where the server posts.
cat "$WORK/accounts.txt" >>"$CHROOT/etc/orvalo/accounts.txt"
sed -i 's|^; Url=.*|Url=http://127.0.0.1:8430/documents\nKeyFile=/etc/orvalo/accounting.key|' "$CHROOT/etc/orvalo/onmixtal-server.ini"
in_chroot sh /tmp/start.sh
for u in accounting-receiver onmixtal-server; do
  n=0
  until grep -qE 'listening on|escucha en' "$CHROOT/tmp/\$u.log"; do
    n=\$((n + 1)); [ \$n -lt 600 ] || { cat "$CHROOT/tmp/\$u.log"; exit 1; }
    sleep 0.1
  done
  grep -E 'listening on|escucha en' "$CHROOT/tmp/\$u.log"
done
echo "-- running as: \$(ps -o uid=,comm= -p "\$(paste -sd, "$CHROOT/tmp/pids")" | tr -s ' ' | paste -sd ';'); uid of orvalo: \$(in_chroot id -u orvalo)"
echo "-- GET /health"
curl -sS -w ' (HTTP %{http_code})\n' http://127.0.0.1:8420/health
curl -sS -w ' (HTTP %{http_code})\n' http://127.0.0.1:8430/health
echo "-- batch run through the installed host shell"
set +e
in_chroot env ORVALO_ROOT=/tmp/shell-root LANG=es_CO.UTF-8 host-shell --batch --server 127.0.0.1:8420 --user ADMIN \
  --company 1 --password-file /tmp/password --date 30/11/2026 --kind contable --note "Nómina noviembre 2026" --xml \
  >"$WORK/shell.log" 2>&1
status=\$?
set -e
grep -E '^(Resultado|Complemento|INFO .*Terminado)' "$WORK/shell.log" || true
echo "host-shell exit: \$status"
[ \$status = 0 ] || { cat "$WORK/shell.log"; exit 1; }
echo "-- GET /metrics, promtool check metrics"
for port in 8420 8430; do
  curl -sS http://127.0.0.1:\$port/metrics >"$WORK/metrics-\$port.txt"
  grep -E '_count|_total |_total\{|_up |_active ' "$WORK/metrics-\$port.txt" | grep -v '^#' || true
  promtool check metrics <"$WORK/metrics-\$port.txt" && echo "promtool check metrics (port \$port): exit 0"
done
echo "-- backups while both services run (orv-db backup, as orvalo)"
as_orvalo orv-db backup --database /var/lib/orvalo/Data/orvalo.db --output /var/lib/orvalo/orvalo-backup.db
in_chroot setpriv --reuid orvalo --regid orvalo --init-groups orv-db backup \
  --database /var/lib/orvalo-receiver/ledger.db --output /var/lib/orvalo-receiver/ledger-backup.db
stop_services
trap - EXIT
echo "-- restored into a new folder and opened by the server"
in_chroot install -d -o orvalo -g orvalo -m 0700 /var/lib/orvalo/restored /var/lib/orvalo/restored/Data
in_chroot cp /var/lib/orvalo/orvalo-backup.db /var/lib/orvalo/restored/Data/orvalo.db
in_chroot chown orvalo:orvalo /var/lib/orvalo/restored/Data/orvalo.db
: >"$CHROOT/tmp/pids"
# chroot, env and setpriv each exec the next: the id started is the server's own (a shell function
# in the background would be a subshell of its own, and its id not the server's).
chroot "$CHROOT" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
  setpriv --reuid orvalo --regid orvalo --init-groups env ORVALO_ROOT=/var/lib/orvalo/restored \
  onmixtal-server --config /etc/orvalo/onmixtal-server.ini --port 8421 >"$CHROOT/tmp/restored.log" 2>&1 &
echo \$! >"$CHROOT/tmp/pids"
trap stop_services EXIT
n=0
until grep -qsE 'listening on|escucha en' "$CHROOT/tmp/restored.log"; do
  n=\$((n + 1)); [ \$n -lt 600 ] || { cat "$CHROOT/tmp/restored.log"; exit 1; }
  sleep 0.1
done
grep -E 'listening on|escucha en' "$CHROOT/tmp/restored.log"
curl -sS -w ' (HTTP %{http_code})\n' http://127.0.0.1:8421/health
stop_services
trap - EXIT
echo "   run rows (NM_EJECU) live / backup: \$(sqlite3 "$CHROOT/var/lib/orvalo/Data/orvalo.db" 'SELECT COUNT(*), group_concat(EST_EJEC) FROM NM_EJECU') / \$(sqlite3 "$CHROOT/var/lib/orvalo/restored/Data/orvalo.db" 'SELECT COUNT(*), group_concat(EST_EJEC) FROM NM_EJECU')"
for t in \$(sqlite3 "$CHROOT/var/lib/orvalo-receiver/ledger.db" "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"); do
  echo "   ledger table \$t live / backup: \$(sqlite3 "$CHROOT/var/lib/orvalo-receiver/ledger.db" "SELECT COUNT(*) FROM \$t") / \$(sqlite3 "$CHROOT/var/lib/orvalo-receiver/ledger-backup.db" "SELECT COUNT(*) FROM \$t")"
done
# The run's own files, and the runtime folders the programs made in /tmp (a unit's PrivateTmp=
# discards those).
rm -rf "$CHROOT/tmp/shell-root" "$CHROOT/tmp/password" "$CHROOT/tmp/start.sh" "$CHROOT/tmp/pids" "$CHROOT"/tmp/*.log \
  "$CHROOT"/tmp/orv-runtime-*
NETNS
# The demo's account codes, as scripts/demo.sh takes them (the chroot has no sqlite3 command).
"$WORK/build/db/tool/orv-db" create --driver SQLite --database "$WORK/accounts.db" >/dev/null
"$WORK/build/db/tool/orv-db" demo --driver SQLite --database "$WORK/accounts.db" --entries 2000 --date 2026-11-30 >/dev/null
sqlite3 "$WORK/accounts.db" "SELECT DISTINCT TRIM(COD_CUEN) FROM NM_NCMCO;" >"$WORK/accounts.txt"
echo "== the units' ExecStart lines, as the user orvalo"
unshare --net bash "$WORK/netns.sh" || { echo "run failed"; exit 1; }

echo "== apt-get purge"
in_root apt-get purge -y -q --autoremove 'orvalo-*' >"$WORK/apt-purge.log" 2>&1 || { tail -n 30 "$WORK/apt-purge.log"; exit 1; }
grep -E '^(Purging|Removing) .*orvalo' "$WORK/apt-purge.log" || true
in_root find / -xdev -path /proc -prune -o -print | sort >"$WORK/after.txt"
in_root dpkg-query -W -f '${Package}\n' | sort >"$WORK/packages-after.txt"
echo "-- packages the install brought that purge --autoremove left (other packages still use them):"
comm -13 "$WORK/packages-before.txt" "$WORK/packages-after.txt" | paste -sd ' ' || true
# What those packages own, and what the package system itself keeps, is not ours.
in_root sh -c 'cat /var/lib/dpkg/info/*.list' | sort -u >"$WORK/owned.txt"
echo "-- files left behind that no installed package owns (outside apt's and dpkg's own records):"
comm -13 "$WORK/before.txt" "$WORK/after.txt" | comm -23 - "$WORK/owned.txt" |
  grep -vE '^/(var/log|var/cache/(apt|debconf|ldconfig)|var/lib/(apt|dpkg|systemd/deb-systemd)|etc/ssl/certs/|usr/lib/python3[^/]*/.*__pycache__|usr/share/python3/.*__pycache__)' || true
echo "-- of them, owned by orvalo or named after it (the data folders the documents name):"
in_root find / -xdev \( -path /proc -o -path /dev \) -prune -o \( -user orvalo -o -name '*orvalo*' \) -print || true
# Nothing the run started may still run.
left=$(ps -eo pid=,args= | grep -E '/usr/bin/(onmixtal-server|accounting-receiver)|^ *[0-9]+ (onmixtal-server|accounting-receiver) ' | grep -v grep || true)
if [ -n "$left" ]; then echo "left running: $left"; exit 1; fi
