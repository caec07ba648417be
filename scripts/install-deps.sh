#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test, benchmark and run, and the
# books and checkers it is tested against (hledger, ledger, GnuCash's engine, lintian, promtool).
# Idempotent: packages already present are left alone. Uses sudo when not run as root.
#   install-deps.sh            everything, for development and tests
#   install-deps.sh --runtime  only what the built programs need to run (the libraries the Debian
#                              packages depend on); a machine that installs the packages
#                              (apt-get install ./orvalo-*.deb) gets these through their dependencies
set -euo pipefail

# What the programs load at run time: the libraries dpkg-shlibdeps finds for the packages, Qt's
# SQLite and PostgreSQL drivers and its platform plug-ins, and adduser for the services' user.
RUNTIME_PKGS=(
  libqt6core6 libqt6gui6 libqt6widgets6 libqt6network6 libqt6sql6 libqt6xml6 libqt6printsupport6
  libqt6sql6-sqlite libqt6sql6-psql qt6-qpa-plugins
  libcpp-httplib0.11 libssl3 libsodium23 libargon2-1 libsqlite3-0 libpq5 libexpat1 zlib1g
  adduser
)

PKGS=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libqt6sql6-sqlite libqt6sql6-psql libqt6sql6-odbc
  libgl-dev libglx-dev libvulkan-dev
  libcpp-httplib-dev libssl-dev libsodium-dev libargon2-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  postgresql postgresql-client sqlite3 libsqlite3-dev
  xvfb xauth x11-utils imagemagick poppler-utils fonts-dejavu-core
  curl procps
  libboost-dev nginx-light fonts-wine fonts-liberation2 libjemalloc-dev zlib1g-dev
  clang-tidy clang-format tmux libpq-dev libexpat1-dev
  openbox
  hledger ledger gnucash python3-gnucash libdbd-sqlite3 libdbd-pgsql
  lintian prometheus wrk qt6-translations-l10n debootstrap dpkg-dev fakeroot file systemd
)

case ${1:-} in
  --runtime) PKGS=("${RUNTIME_PKGS[@]}") ;;
  "") ;;
  *) echo "install-deps: opción desconocida: $1 (use --runtime o nada)" >&2; exit 2 ;;
esac

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PKGS[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "install-deps: done"
