// Host side of a kernel launch, as nvcc lowers `kernel<<<g, b, s, st>>>(...)`:
// the caller pushes the configuration and calls the kernel host function,
// which pops it and hands the kernel to cudaLaunchKernel.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cuda_runtime.h>

#include "common/cuda_entry_points.h"

namespace volta {

// Blocks of `per_block` for `size` items as a grid dimension:
// (size + per_block - 1) / per_block truncating toward zero, formed in 64
// bits so that it cannot overflow. A size of zero or below gives 0 or a
// negative count, a dimension the launch refuses.
inline unsigned BlocksFor(int size, int per_block) {
  return static_cast<unsigned>((int64_t{size} + per_block - 1) / per_block);
}

// Pushes the configuration and, only if that succeeded, calls the kernel's
// host function. The launch status is left for cudaGetLastError.
template <typename... Params, typename... Args>
inline void PushAndLaunch(void (*kernel)(Params...), dim3 grid, dim3 block,
                          size_t shared_bytes, cudaStream_t stream,
                          Args... args) {
  if (__cudaPushCallConfiguration(grid, block, shared_bytes, stream) == 0) {
    kernel(args...);
  }
}

// Pops the configuration pushed for this launch and, only if that
// succeeded, launches `kernel` with it. The launch status is not examined:
// the caller reads the runtime's last error afterwards.
inline void PopAndLaunch(const void* kernel, void** args) {
  dim3 grid;
  dim3 block;
  size_t shared_bytes = 0;
  cudaStream_t stream = nullptr;
  if (__cudaPopCallConfiguration(&grid, &block, &shared_bytes, &stream) !=
      cudaSuccess) {
    return;
  }
  (void)cudaLaunchKernel(kernel, grid, block, args, shared_bytes, stream);
}

// Body of every kernel host function: the argument addresses in parameter
// order, then the pop and the launch of the kernel itself.
template <typename... Params>
inline void LaunchFromHost(void (*self)(Params...), Params... params) {
  void* args[sizeof...(Params) > 0 ? sizeof...(Params) : 1] = {
      static_cast<void*>(&params)...};
  PopAndLaunch(reinterpret_cast<const void*>(self), args);
}

}  // namespace volta
