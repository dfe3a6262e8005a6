// Host-side declaration of the gated-matmul kernel: the kernel host function
// of each compiled instance <BLOCK_M, BLOCK_N, BLOCK_K> pops the pushed
// configuration and launches that instance. The one instance is <64, 64, 32>.
#pragma once

#include <cuda_fp16.h>

#include "common/export.h"

template <int BLOCK_M, int BLOCK_N, int BLOCK_K>
VOLTA_EXPORT void volta_gdp_wmma_kernel(const __half* x, const __half* w1,
                                        const __half* b1, const __half* w2,
                                        const __half* b2,
                                        const __half* row_scale, __half* out,
                                        int M, int K, int N);
