#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build (with clang-tidy on the
# files the last change touched), a Release build with the benchmarks (built, not run), then the same tests under AddressSanitizer +
# UndefinedBehaviorSanitizer (clang), each fuzz target briefly, and the server, engine and tracker
# tests under ThreadSanitizer. Every build treats warnings as errors.
#   FUZZ_SECONDS   seconds per fuzz target (default 10)
#   TIDY_BASE      the commit whose changes clang-tidy looks at (default HEAD~1: the last commit)
#   SKIP_SANITIZE  set to 1 to run only the normal build
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-10}

bash scripts/install-deps.sh

eval "$(bash scripts/pg.sh start)"
# The run's own root folder: made here, removed on every exit (with the PostgreSQL server).
ORVALO_ROOT=$(mktemp -d /tmp/orv-root.XXXXXX)
export ORVALO_ROOT
trap 'bash scripts/pg.sh stop; rm -rf "$ORVALO_ROOT"' EXIT

passed=0; failed=0
count_ctest() {  # adds the figures of a ctest log to the totals
  local line total nfail
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$1" | tail -n 1 || true)
  if [ -z "$line" ]; then failed=$((failed + 1)); return; fi
  nfail=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
  passed=$((passed + total - nfail)); failed=$((failed + nfail))
}

# A test run must end every program it starts: any process whose program lies in this checkout's
# build folders after a run is reported (and ended, so that the next run starts clean).
left_running() {  # $1: the build folder of the run
  local d exe found=0
  for d in /proc/[0-9]*; do
    exe=$(readlink "$d/exe" 2>/dev/null) || continue
    case "$exe" in
      "$ROOT/$1"/*)
        echo "left running after the tests: pid ${d#/proc/} $(tr '\0' ' ' <"$d/cmdline" 2>/dev/null)"
        kill "${d#/proc/}" 2>/dev/null || true
        found=1 ;;
    esac
  done
  return $found
}

echo "== normal build"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j"$JOBS"
bash scripts/check-one-core.sh build/release

echo "== clang-tidy on the C++ files changed since ${TIDY_BASE:=HEAD~1}"
rc_tidy=0
tidy_files=()
if git rev-parse -q --verify "$TIDY_BASE^{commit}" >/dev/null; then
  while IFS= read -r f; do
    # Only files of this build (fuzz targets are built in the sanitizer tree only).
    if grep -qF "\"file\": \"$ROOT/$f\"" build/release/compile_commands.json; then tidy_files+=("$f"); fi
  done < <(git diff --name-only --diff-filter=d "$TIDY_BASE" -- '*.cpp')
fi
if [ ${#tidy_files[@]} -gt 0 ]; then
  printf '%s\n' "${tidy_files[@]}" | xargs -P"$JOBS" -n 4 clang-tidy -p build/release --quiet \
    >build/release/clang-tidy.log 2>&1 || rc_tidy=1
  grep -E 'warning:|error:' build/release/clang-tidy.log || true
fi
echo "clang-tidy: ${#tidy_files[@]} files, $([ $rc_tidy = 0 ] && echo 'no finding' || echo 'FINDINGS')"
if [ $rc_tidy -ne 0 ]; then failed=$((failed + 1)); fi
echo "== layout of the C++ sources (.clang-format)"
if git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror >build/release/clang-format.log 2>&1; then
  echo "clang-format: the tree follows .clang-format"
else
  grep -E '^[^ ].*(warning|error):' build/release/clang-format.log | cut -d: -f1 | sort -u | sed 's/^/not formatted: /'
  echo "clang-format: FINDINGS (run clang-format -i on the files above)"
  failed=$((failed + 1))
fi
set +e
ctest --test-dir build/release --output-on-failure -j"$JOBS" 2>&1 | tee build/release/ctest.log
rc_release=${PIPESTATUS[0]}
set -e
count_ctest build/release/ctest.log
if ! left_running build/release; then rc_release=1; failed=$((failed + 1)); fi

# The configuration users and packagers build (Release: -O3, as bench/run-all.sh does) must build
# with warnings as errors too: GCC reports other (sometimes false) warnings at -O3 than at -O2.
# Built only, into the benchmarks' folder, so that bench/run-all.sh reuses it.
echo "== Release build (with the benchmarks)"
rc_relbuild=0
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORV_BENCH=ON >/dev/null
if cmake --build build/bench -j"$JOBS" >build/release/release-build.log 2>&1; then
  echo "Release build: built"
  passed=$((passed + 1))
else
  grep -E 'error|FAILED' build/release/release-build.log | head -n 40
  echo "Release build: FAILED (log in build/release/release-build.log)"
  failed=$((failed + 1)); rc_relbuild=1
fi

rc_asan=0; rc_fuzz=0; rc_tsan=0
if [ "${SKIP_SANITIZE:-0}" != 1 ]; then
  echo "== sanitizer build (clang, ASan + UBSan) with fuzz targets"
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DORV_SANITIZE=ON -DORV_FUZZ=ON -DORV_BENCH=OFF >/dev/null
  cmake --build build/asan -j"$JOBS"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_odr_violation=2
  export LSAN_OPTIONS=suppressions=$ROOT/scripts/lsan.supp:print_suppressions=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  set +e
  ctest --test-dir build/asan --output-on-failure -j"$JOBS" 2>&1 | tee build/asan/ctest.log
  rc_asan=${PIPESTATUS[0]}
  set -e
  count_ctest build/asan/ctest.log
  if ! left_running build/asan; then rc_asan=1; failed=$((failed + 1)); fi

  echo "== fuzz targets, ${FUZZ_SECONDS}s each"
  for f in $(find build/asan -type f -name 'fuzz_*' -perm -u+x | sort); do
    name=$(basename "$f")
    corpus=$(mktemp -d /tmp/orv-corpus.XXXXXX)
    if [ -d "tests/fuzz/corpus/$name" ]; then cp -r "tests/fuzz/corpus/$name/." "$corpus/"; fi
    if "$f" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=4096 "$corpus" >"build/asan/$name.log" 2>&1; then
      echo "fuzz $name: no finding in ${FUZZ_SECONDS}s ($(grep -oE '#[0-9]+' "build/asan/$name.log" | tail -n 1) runs)"
      passed=$((passed + 1))
    else
      echo "fuzz $name: FAILED"; tail -n 40 "build/asan/$name.log"
      failed=$((failed + 1)); rc_fuzz=1
    fi
    rm -rf "$corpus"
  done

  # GCC's ThreadSanitizer: clang 14's runtime fails in the clone() that QProcess uses. In this
  # build the test programs start their children with fork() instead (tests/support/tsan_clone.cpp).
  echo "== ThreadSanitizer build (gcc): server, engine and tracker tests"
  tsan_tests='^(server_tests|server_tests_pg|server_engine_tests|server_run_tests|progress_tests)$'
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_TSAN=ON -DORV_BENCH=OFF >/dev/null
  cmake --build build/tsan -j"$JOBS" --target server_tests server_engine_tests server_run_tests progress_tests \
    onmixtal-server accounting-receiver orv-db
  # TZ names the zone the C library would read anyway (/etc/localtime). Without it, every local
  # time (each log line) makes glibc's tzset() free and copy its zone name under a lock of its own
  # that the runtime cannot see, which it reports as a race between the server's threads.
  export TZ=${TZ:-:/etc/localtime}
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
  set +e
  ctest --test-dir build/tsan -R "$tsan_tests" --output-on-failure -j"$JOBS" 2>&1 | tee build/tsan/ctest.log
  rc_tsan=${PIPESTATUS[0]}
  set -e
  count_ctest build/tsan/ctest.log
  if ! left_running build/tsan; then rc_tsan=1; failed=$((failed + 1)); fi
fi

echo "summary: $passed passed, $failed failed"
if [ "$rc_release" -ne 0 ] || [ "$rc_relbuild" -ne 0 ] || [ "$rc_asan" -ne 0 ] || [ "$rc_fuzz" -ne 0 ] || [ "$rc_tsan" -ne 0 ] || [ "$failed" -ne 0 ]; then
  exit 1
fi
