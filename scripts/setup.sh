#!/usr/bin/env bash
# Installs everything the two builds and the tests need, pinned, into .deps/.
# Idempotent: a second run only checks stamps.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
deps="$root/.deps"
mkdir -p "$deps"

APT_PACKAGES=(cmake ninja-build g++ python3 python3-venv libboost-context-dev libgtest-dev libgmock-dev libbenchmark-dev binutils)
PIP_PACKAGES=(
  nvidia-cuda-nvcc-cu12==12.9.86
  nvidia-cuda-runtime-cu12==12.9.79
  nvidia-cuda-nvrtc-cu12==12.9.86
  nvidia-nvfatbin-cu12==12.9.82
  nvidia-cuda-cccl-cu12==12.9.27
  ziglang==0.17.0
  jaxlib==0.8.0
  jax==0.8.0
  pyelftools==0.32
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

stamp="$deps/pip.stamp"
want="$(printf '%s\n' "${PIP_PACKAGES[@]}")"
if [ ! -x "$deps/venv/bin/python" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  echo "setup: installing pinned wheels into .deps/venv"
  python3 -m venv "$deps/venv"
  "$deps/venv/bin/pip" install -q --disable-pip-version-check "${PIP_PACKAGES[@]}"
  printf '%s' "$want" > "$stamp"
fi

site="$("$deps/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
cat > "$deps/paths.cmake" <<CMAKE
set(VOLTA_PYTHON "$deps/venv/bin/python")
set(VOLTA_SITE_PACKAGES "$site")
set(VOLTA_CUDA_INCLUDE_DIRS "$site/nvidia/cuda_runtime/include;$site/nvidia/cuda_nvcc/include;$site/nvidia/cuda_cccl/include")
set(VOLTA_CUDART_STATIC "$site/nvidia/cuda_runtime/lib/libcudart_static.a")
set(VOLTA_PTXAS "$site/nvidia/cuda_nvcc/bin/ptxas")
set(VOLTA_NVRTC_LIB "$site/nvidia/cuda_nvrtc/lib/libnvrtc.so.12")
set(VOLTA_NVFATBIN_LIB "$site/nvidia/nvfatbin/lib/libnvfatbin.so.12")
set(VOLTA_XLA_INCLUDE_DIR "$site/jaxlib/include")
CMAKE

# The device build's host compiler: zig's clang with its own C++ library,
# linking against glibc 2.27's symbol versions, so that the libraries load
# wherever jaxlib does. CMake wants one executable per tool.
zig="$site/ziglang/zig"
mkdir -p "$deps/bin"
for tool in cc c++ ar ranlib; do
  case "$tool" in
    cc|c++) args="$tool -target x86_64-linux-gnu.2.27" ;;
    *) args="$tool" ;;
  esac
  printf '#!/bin/sh\nexec "%s" %s "$@"\n' "$zig" "$args" > "$deps/bin/zig-$tool"
  chmod +x "$deps/bin/zig-$tool"
done
echo "setup: ready ($deps)"
