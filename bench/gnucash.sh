#!/usr/bin/env bash
# The GnuCash connector against GnuCash's engine alone, posting the same 2 000-line voucher
# (bench/gnucash_bench.py); the books on /dev/shm when it is there (ORV_BENCH_DIR to choose):
# GnuCash syncs each split of an SQLite book to disk, the same cost on both sides.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${ORV_BENCH_BUILD:-build/bench}
if ! /usr/bin/python3 -c 'import gnucash' 2>/dev/null; then
  echo "gnucash: python3-gnucash is not installed; skipped"
  exit 0
fi
/usr/bin/python3 bench/gnucash_bench.py "$BUILD/src/gnucash" 2> >(grep -v '^\* ' >&2)
/usr/bin/python3 bench/gnucash_memory.py "$BUILD/src/gnucash" 2> >(grep -v '^\* ' >&2)
