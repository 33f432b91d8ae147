#!/usr/bin/env bash
# The robustness checks beside the normal build (scripts/test.sh): every test but the soak
# ones under AddressSanitizer with UndefinedBehaviorSanitizer and under ThreadSanitizer, then
# the fuzzer for a while. Any sanitizer report, failed test or fuzzer finding fails the run.
#   FUZZ_SECONDS   how long the fuzzer runs (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh fuzz

for preset in asan tsan; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done

echo "== fuzz"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
# The fuzzer adds what it learns to its working corpus; the committed seeds stay as they are.
corpus=build-fuzz/corpus
mkdir -p "$corpus" build-fuzz/findings
cp tests/fuzz/corpus/* tests/fuzz/regressions/* "$corpus"/
build-fuzz/tests/fuzz/request_fuzzer -max_total_time="${FUZZ_SECONDS:-60}" -close_fd_mask=3 -print_final_stats=1 \
  -artifact_prefix=build-fuzz/findings/ "$corpus"
