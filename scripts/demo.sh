#!/usr/bin/env bash
# The main job: sets up, builds both variants, calls every operator through
# an XLA FFI call frame on the CPU device beside its float64 reference, and
# shows what the device build ships (exports and machine code).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
jobs="$(nproc)"
# Quiet when the builds succeed; a failing one shows all it printed.
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
for preset in cpu device; do
  if ! { cmake --preset "$preset" && cmake --build --preset "$preset" -j "$jobs"; } \
      >"$log" 2>&1; then
    cat "$log" >&2
    echo "demo: the $preset build failed" >&2
    exit 1
  fi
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
