// What every operator's host side shares: the XLA FFI headers, the launch
// outcome read from the runtime's last error, and the size checks.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include <cuda_runtime.h>

#include "xla/ffi/api/ffi.h"

namespace volta {

namespace ffi = xla::ffi;

// The runtime's last error on this thread (read and cleared) as the call's
// outcome: status 13 with `prefix` and the runtime's text, or success.
inline ffi::Error LaunchOutcome(const char* prefix) {
  const cudaError_t err = cudaGetLastError();
  if (err == cudaSuccess) return ffi::Error::Success();
  return ffi::Error::Internal(std::string(prefix) + cudaGetErrorString(err));
}

// Sizes reach the kernels as 32-bit `int`; a dimension outside that range is
// refused rather than narrowed. Zero and negative sizes pass: the launch
// refuses their grid, or the kernel has nothing to do.
inline bool FitsInt(int64_t dim) {
  return dim >= std::numeric_limits<int>::min() &&
         dim <= std::numeric_limits<int>::max();
}

}  // namespace volta
