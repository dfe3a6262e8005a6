// The kernel host function of each instance on the GPU build: it pops the
// configuration pushed before the call and launches the instance. On the CPU
// device the kernel function itself plays that role.
#include "volta_gdp_wmma/volta_gdp_wmma_kernel.h"

#if !defined(VOLTA_CPU_DEVICE)
#include "common/launch.h"

template <int BLOCK_M, int BLOCK_N, int BLOCK_K>
void volta_gdp_wmma_kernel(const __half* x, const __half* w1, const __half* b1,
                           const __half* w2, const __half* b2,
                           const __half* row_scale, __half* out, int M, int K,
                           int N) {
  volta::LaunchFromHost(&volta_gdp_wmma_kernel<BLOCK_M, BLOCK_N, BLOCK_K>, x,
                        w1, b1, w2, b2, row_scale, out, M, K, N);
}

template void volta_gdp_wmma_kernel<64, 64, 32>(
    const __half* x, const __half* w1, const __half* b1, const __half* w2,
    const __half* b2, const __half* row_scale, __half* out, int M, int K,
    int N);
#endif
