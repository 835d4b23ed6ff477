#!/bin/bash
# Fuzzes the three parsers that read what an origin sends (line reader,
# response head, chunked decoder) and the reader of what players send
# (CMCD) with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer, each for ORVANE_FUZZ_SECONDS (default 60),
# starting from fuzz/corpus/<target>. Each target compares the module with a
# reference parse, so a finding is a crash, a sanitizer report or a
# mismatch. Prints the executions of each; exits non-zero on any finding,
# keeping the input in build-fuzz/findings/ (replay: build-fuzz/fuzz/fuzz_<target> FILE).
set -u
umask 022
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$HERE/../lib/orvane.sh"
ROOT=$ORVANE_ROOT
SECONDS_EACH=${ORVANE_FUZZ_SECONDS:-60}
BUILD=$ROOT/build-fuzz
FINDINGS=$BUILD/findings

# shellcheck disable=SC2046
orvane_install $(orvane_build_packages) clang-14 libclang-rt-14-dev ||
    { echo "fuzz: cannot install clang-14 and its runtime"; exit 1; }

WORK=$(mktemp -d /tmp/orvane-fuzz-XXXXXX)
trap 'rm -rf "$WORK"' EXIT

CC=clang-14 CXX=clang++-14 cmake -S "$ROOT" -B "$BUILD" -DORVANE_FUZZ=ON -DORVANE_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$WORK/configure.log" 2>&1 ||
    { cat "$WORK/configure.log"; echo "fuzz: configure failed"; exit 1; }
cmake --build "$BUILD" -j"$(nproc)" --target fuzz_lines fuzz_head fuzz_chunked fuzz_cmcd >"$WORK/build.log" 2>&1 ||
    { cat "$WORK/build.log"; echo "fuzz: build failed"; exit 1; }
mkdir -p "$FINDINGS"
failed=0
for target in lines head chunked cmcd; do
    mkdir -p "$WORK/$target"
    dict=()
    [ -f "$ROOT/fuzz/$target.dict" ] && dict=(-dict="$ROOT/fuzz/$target.dict")
    log=$WORK/$target.log
    "$BUILD/fuzz/fuzz_$target" "${dict[@]}" -max_total_time="$SECONDS_EACH" -timeout=10 \
        -print_final_stats=1 -artifact_prefix="$FINDINGS/$target-" \
        "$WORK/$target" "$ROOT/fuzz/corpus/$target" >"$log" 2>&1
    status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    if [ "$status" -eq 0 ]; then
        echo "ok    fuzz_$target: ${runs:-?} executions in ${SECONDS_EACH} s, ${cov:-cov: ?}, no finding"
    else
        failed=$((failed + 1))
        echo "FAIL  fuzz_$target: finding after ${runs:-?} executions (exit $status)"
        grep -A4 -E '^MISMATCH|ERROR: ' "$log" | head -40
        grep -E 'Test unit written to|^Base64:' "$log"
    fi
done
[ "$failed" -eq 0 ]
