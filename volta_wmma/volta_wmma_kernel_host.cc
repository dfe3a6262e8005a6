// The kernel host functions of the GPU build: each pops the configuration
// pushed for its launch and launches its instance. On the CPU device the
// kernel function plays that role itself.
#if !defined(VOLTA_CPU_DEVICE)
#include "common/launch.h"
#include "volta_wmma/volta_wmma_kernel.h"

template <int D, int BQ, int BK>
void volta_wmma_kernel(const __half* q, const __half* k, const __half* v,
                       const __half* bias, const unsigned char* mask,
                       __half* out, int N, int H, int S, int Sk, int Dr,
                       float scale) {
  volta::LaunchFromHost(&volta_wmma_kernel<D, BQ, BK>, q, k, v, bias, mask,
                        out, N, H, S, Sk, Dr, scale);
}

#define VOLTA_WMMA_INSTANTIATE(D, BQ, BK)                                     \
  template void volta_wmma_kernel<D, BQ, BK>(                                 \
      const __half*, const __half*, const __half*, const __half*,             \
      const unsigned char*, __half*, int, int, int, int, int, float);
VOLTA_WMMA_INSTANCES(VOLTA_WMMA_INSTANTIATE)
#undef VOLTA_WMMA_INSTANTIATE
#endif
