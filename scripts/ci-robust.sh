#!/usr/bin/env bash
# The robustness checks beside the normal build (scripts/test.sh): every test but the soak
# ones under AddressSanitizer with UndefinedBehaviorSanitizer and under ThreadSanitizer, then
# each fuzz target for a while. Any sanitizer report, failed test or fuzzer finding fails the run.
#   FUZZ_SECONDS   fuzz time in all, shared among the targets (default 60)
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
total="${FUZZ_SECONDS:-60}"
mkdir -p build-fuzz/findings
# Target and its share of the time, in sixths: the parser and the whole handler get the most.
for entry in parser:2 length_utf8:1 text:1 handler:2; do
  name="${entry%%:*}"
  seconds=$((total * ${entry##*:} / 6))
  ((seconds > 0)) || seconds=1
  # The fuzzer adds what it learns to its working corpus; the committed seeds stay as they are.
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  cp tests/fuzz/corpus/* tests/fuzz/regressions/* "$corpus"/
  # Short inputs reach every parser limit (the input's small-limits flag), and parsing after
  # each chunk costs time that grows with the square of the length.
  length=()
  [[ "$name" == parser ]] && length=(-max_len=256)
  echo "-- $name: $seconds s"
  "build-fuzz/tests/fuzz/${name}_fuzzer" -max_total_time="$seconds" "${length[@]}" -dict=tests/fuzz/http.dict \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="build-fuzz/findings/$name-" "$corpus"
done
