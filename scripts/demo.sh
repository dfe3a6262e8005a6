#!/usr/bin/env bash
# The main job: sets up, builds both variants, calls every operator through
# an XLA FFI call frame on the CPU device beside its float64 reference, and
# shows what the device build ships (exports and machine code).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
jobs="$(nproc)"
for preset in cpu device; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" >/dev/null
done

echo
build/cpu/tests/demo/volta_demo
echo
echo "== Device build"
python="$root/.deps/venv/bin/python"
for lib in build/device/volta_*/lib*.so; do
  "$python" scripts/inspect_library.py --brief "$lib"
done
echo
echo "== ptxas resource usage (a spill fails the build)"
cat build/device/*.ptxas.txt
