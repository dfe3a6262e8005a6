// Host-side declarations of the attention kernel: one kernel host function
// per compiled instance <D, BQ, BK>, each popping the pushed configuration and
// launching its instance.
#pragma once

// The twelve compiled instances as X(D, BQ, BK).
#define VOLTA_WMMA_INSTANCES(X) \
  X(16, 32, 32)                 \
  X(16, 64, 32)                 \
  X(16, 64, 64)                 \
  X(32, 32, 32)                 \
  X(32, 32, 64)                 \
  X(32, 64, 32)                 \
  X(32, 64, 64)                 \
  X(32, 128, 32)                \
  X(32, 128, 64)                \
  X(64, 32, 32)                 \
  X(64, 64, 32)                 \
  X(64, 64, 64)

// The kernel source includes this file for the list above; NVRTC sees no
// host declaration.
#if !defined(__CUDACC_RTC__)
#include <cuda_fp16.h>

#include "common/export.h"

template <int D, int BQ, int BK>
VOLTA_EXPORT void volta_wmma_kernel(const __half* q, const __half* k,
                                    const __half* v, const __half* bias,
                                    const unsigned char* mask, __half* out,
                                    int N, int H, int S, int Sk, int Dr,
                                    float scale);

#endif  // !defined(__CUDACC_RTC__)
