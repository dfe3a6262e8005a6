#!/usr/bin/env bash
# Runs every test: the CPU-device build (plain and under AddressSanitizer with
# UndefinedBehaviorSanitizer, ThreadSanitizer for the concurrent tests) and
# the device build.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh

jobs="$(nproc)"
run() {
  local preset="$1"; shift
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" "$@"
}

run cpu
run cpu-asan
run cpu-tsan -L concurrent
run device
