#!/usr/bin/env bash
# Builds the fuzz target with clang and runs it for a bounded time (FUZZ_SECONDS, default 30),
# feeding random bytes to the Program command as the device's side of the conversation.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZUBREL32_FUZZ=ON -DZUBREL32_BUILD_TESTS=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target DeviceConversationFuzzer
mkdir -p build-fuzz/corpus
rc=0
build-fuzz/tests/fuzz/DeviceConversationFuzzer -seed=1 -max_total_time="$seconds" -max_len=4096 \
    -print_final_stats=1 build-fuzz/corpus >build-fuzz/fuzz.log 2>&1 || rc=$?
grep -E '^(Done|stat::number_of_executed_units)' build-fuzz/fuzz.log || true
if [ "$rc" -ne 0 ]; then
    tail -n 60 build-fuzz/fuzz.log
    echo "fuzzing found a fault (exit $rc); the input is in $(pwd)"
fi
exit "$rc"
