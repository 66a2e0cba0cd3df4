#!/usr/bin/env bash
# Builds everything from nothing and runs the whole test suite twice: once in
# an optimised build, once under AddressSanitizer and UndefinedBehaviorSanitizer,
# with compiler warnings treated as errors; then fuzzes the parser, runs the
# demo and builds and checks the Debian package.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)

echo "== release build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_SANITIZE=OFF -DCORVANE_SKIP_PACKAGES= \
  -DCORVANE_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== sanitizer build (ASan + UBSan)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON \
  -DCORVANE_BENCHMARKS=OFF -DCORVANE_SKIP_PACKAGES= -DCORVANE_WERROR=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== fuzzing the transcript parser for a bounded time"
bash scripts/fuzz-parser.sh 60

echo "== the main job, end to end (scripts/demo.sh)"
bash scripts/demo.sh > build/demo.out 2>&1 || { cat build/demo.out; exit 1; }
cat build/demo.out
grep -Eq '^files=[1-9][0-9]* changed=[1-9][0-9]* .* \| accepted=[1-9][0-9]* duplicates=0 rejected=0$' build/demo.out
grep -Eq '^turns +[1-9][0-9]*$' build/demo.out
grep -q '^Tokens by day (UTC) and model$' build/demo.out
grep -q '^dashboard   : http' build/demo.out

echo "== the Debian package: build, unpack, run the installed programs (scripts/package-test.sh)"
bash scripts/package-test.sh build

echo "== all tests passed"
