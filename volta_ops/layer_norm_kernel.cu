// Layer norm of each row of a half-precision [M, C] matrix: one warp per row,
// a grid-stride walk over the rows, single-precision statistics reduced by a
// butterfly over all 32 lanes.
#include "common/device.h"

#if !defined(__CUDACC_RTC__)
#include "volta_ops/layer_norm_kernel.h"
#endif

namespace {

// The next index of a strided walk below `end`, or `end` once the walk is
// done; unlike `i + step` it cannot pass the largest int.
__device__ __forceinline__ int NextIndex(int i, int step, int end) {
  return end - i <= step ? end : i + step;
}

}  // namespace

__global__ void volta_layer_norm_kernel(const __half* x, const float* gamma,
                                        const float* beta, __half* out, int M,
                                        int C, float eps) {
  VOLTA_KERNEL_HOST_ROLE(
      __device_stub__Z23volta_layer_norm_kernelPK6__halfPKfS3_PS_iif, x, gamma,
      beta, out, M, C, eps);

  const int lane = static_cast<int>(threadIdx.x % 32);
  const int warps = static_cast<int>(blockDim.x / 32);
  const int row_stride = warps * static_cast<int>(gridDim.x);
  int row = static_cast<int>(blockIdx.x) * warps + static_cast<int>(threadIdx.x / 32);
  if (row >= M) return;

  // Computed once; every row multiplies by it instead of dividing by C.
  const float inv_c = __frcp_rn(__int2float_rn(C));

  for (; row < M; row = NextIndex(row, row_stride, M)) {
    const long long row_offset = static_cast<long long>(row) * C;
    const __half* x_row = x + row_offset;

    float s = 0.0f;
    float q = 0.0f;
    for (int c = lane; c < C; c = NextIndex(c, 32, C)) {
      const float v = __half2float(x_row[c]);
      s = __fadd_rn(s, v);
      q = __fmaf_rn(v, v, q);
    }
    // Both partners of each step add the same two numbers, so every lane
    // ends with bit-identical totals.
    for (int k = 16; k >= 1; k /= 2) {
      s = __fadd_rn(s, __shfl_xor_sync(0xffffffffu, s, k));
      q = __fadd_rn(q, __shfl_xor_sync(0xffffffffu, q, k));
    }
    if (lane >= C) continue;

    const float mean = __fmul_rn(s, inv_c);
    float var = __fmaf_rn(q, inv_c, -__fmul_rn(mean, mean));
    var = fmaxf(var, 0.0f);  // a negative or NaN variance becomes +0
    const float rstd = rsqrtf(__fadd_rn(var, eps));

    __half* out_row = out + row_offset;
    for (int c = lane; c < C; c = NextIndex(c, 32, C)) {
      const float d = __fsub_rn(__half2float(x_row[c]), mean);
      const float t = __fmul_rn(rstd, d);
      out_row[c] = __float2half_rn(__fmaf_rn(t, gamma[c], beta[c]));
    }
  }
}
