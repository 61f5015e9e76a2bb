#!/usr/bin/env bash
# Runs every libFuzzer target fuzz/<name>.cpp for SECONDS seconds (default 60), from its seeds
# in fuzz/corpus/<name>/ plus what earlier runs found (build-fuzz/corpus/<name>/). Findings
# (crash-*, leak-*, oom-*, timeout-*) and each run's log land in build-fuzz/findings/<name>/.
# Needs clang with its fuzzer runtime (installed here when missing). Not part of CI, which
# builds the same targets as plain programs replaying fuzz/corpus/<name>/ (tests fuzz_<name>).
# Inputs worth keeping: `cp -r fuzz/corpus/NAME NEW; build-fuzz/fuzz_NAME -merge=1 NEW build-fuzz/corpus/NAME`
# adds to NEW only what reaches new code; a handful of the small ones go to fuzz/corpus/NAME/.
# Usage: scripts/fuzz.sh [SECONDS] [NAME...]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-60}
shift || true

if ! command -v clang++ >/dev/null 2>&1 || ! compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get install -y -qq --no-install-recommends clang libclang-rt-dev >/dev/null
fi

BUILD=build-fuzz
# -O1 with line tables only, as fuzzing builds usually are: quicker to build, lines in reports.
SAN="-O1 -gline-tables-only -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Fuzz \
  -DTESSELBOX_TESTS=OFF -DTESSELBOX_FUZZ=ON -DCMAKE_C_FLAGS="$SAN" -DCMAKE_CXX_FLAGS="$SAN" >/dev/null

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in fuzz/*.cpp; do names+=("$(basename "$f" .cpp)"); done
fi
targets=()
for n in "${names[@]}"; do targets+=("fuzz_$n"); done
cmake --build "$BUILD" -j2 --target "${targets[@]}"

status=0
for n in "${names[@]}"; do
  mkdir -p "$BUILD/corpus/$n" "$BUILD/findings/$n"
  seeds=()
  if [ -d "fuzz/corpus/$n" ]; then seeds+=("fuzz/corpus/$n"); fi
  log="$BUILD/findings/$n/log.txt"
  if "$BUILD/fuzz_$n" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=3072 -print_final_stats=1 \
      -artifact_prefix="$BUILD/findings/$n/" "$BUILD/corpus/$n" "${seeds[@]}" >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    echo "✓ $n : ${SECONDS_EACH} s sans incident, $runs exécutions"
  else
    status=1
    echo "✗ $n : incident, voir $log"
    tail -n 30 "$log"
  fi
done
exit $status
