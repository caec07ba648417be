#!/usr/bin/env bash
# Builds and runs every benchmark; each prints `name=<figure> ratio=<value> target=<=N` (or `target=>=N`) lines.
# JOBS: parallel build jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORV_BENCH=ON >/dev/null
cmake --build build/bench -j"${JOBS:-$(nproc)}"
for b in $(find build/bench/bench -maxdepth 1 -type f -name 'bench_*' -perm -u+x | sort); do
  echo "== $(basename "$b")"
  "$b"
done
for s in bench/*.sh; do
  [ "$(basename "$s")" = run-all.sh ] && continue
  echo "== $(basename "$s")"
  bash "$s"
done
