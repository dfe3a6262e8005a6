// Launch of one attention kernel instance <D, BQ, BK>: the device's opt-in
// shared-memory limit, the budget check, the raise of the kernel's dynamic
// shared-memory maximum where the instance needs more than 48 KB, the push
// and the launch, and the runtime's last error as the call's outcome.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include "common/ffi.h"

namespace volta::wmma {

// The device's opt-in limit of dynamic shared memory per block in bytes,
// queried once per device (ordinals 0 to 15) and kept; 0 while it cannot be
// obtained, and for every other ordinal.
int MaxSmemOptin(int device_ordinal);

// Defined for the twelve compiled instances of volta_wmma_kernel. `dr` is
// the run-time head size: 8 or 16 for D = 16, D itself otherwise.
template <int D, int BQ, int BK>
ffi::Error LaunchVoltaWmma(cudaStream_t stream, int device_ordinal,
                           const __half* q, const __half* k, const __half* v,
                           const __half* bias, const unsigned char* mask,
                           __half* out, int n, int h, int s, int sk, int dr,
                           float scale);

}  // namespace volta::wmma
