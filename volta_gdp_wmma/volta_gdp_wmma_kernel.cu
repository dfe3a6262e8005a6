// The gated matrix product out = (x·w1 + b1) · row_scale · sigmoid(x·w2 + b2)
// on the tensor cores. One block computes one BLOCK_M x BLOCK_N tile of out;
// each warp owns a 16-row strip of it and keeps the value and the gate
// accumulators of every 16-column fragment in registers while K streams
// through shared memory BLOCK_K at a time.
#include "common/device.h"
#include "volta_gdp_wmma/tile_layout.h"

#if !defined(__CUDACC_RTC__)
#include "common/launch.h"
#include "volta_gdp_wmma/volta_gdp_wmma_kernel.h"
#endif

namespace {

namespace wmma = nvcuda::wmma;

constexpr float kMinusLog2E = -1.44269502162933349609375f;  // 0xbfb8aa3b

// out = (value + b1) · scale · sigmoid(gate + b2). Every step is one
// single-precision operation rounded on its own: no step may be contracted
// into a fused multiply-add, and the sigmoid is a correctly rounded
// reciprocal multiplied in, never a division.
__device__ __forceinline__ __half GatedElement(float value, float gate,
                                               __half b1, __half b2,
                                               __half scale) {
  const float g = __fadd_rn(gate, __half2float(b2));
  const float q = exp2f(__fmul_rn(g, kMinusLog2E));
  const float s = __frcp_rn(__fadd_rn(q, 1.0f));
  const float v = __fadd_rn(value, __half2float(b1));
  const float u = __fmul_rn(v, __half2float(scale));
  return __float2half_rn(__fmul_rn(u, s));
}

}  // namespace

template <int BLOCK_M, int BLOCK_N, int BLOCK_K>
__global__ void __launch_bounds__(
    volta::gdp_wmma::TileLayout<BLOCK_M, BLOCK_N, BLOCK_K>::kThreads)
    volta_gdp_wmma_kernel(const __half* x, const __half* w1, const __half* b1,
                          const __half* w2, const __half* b2,
                          const __half* row_scale, __half* out, int M, int K,
                          int N) {
  VOLTA_KERNEL_HOST_ROLE(volta::LaunchFromHost,
                         &volta_gdp_wmma_kernel<BLOCK_M, BLOCK_N, BLOCK_K>, x,
                         w1, b1, w2, b2, row_scale, out, M, K, N);

  using Layout = volta::gdp_wmma::TileLayout<BLOCK_M, BLOCK_N, BLOCK_K>;
  constexpr int kThreads = Layout::kThreads;
  constexpr int kFragmentsN = Layout::kFragmentsN;
  constexpr int kXStride = Layout::kXStride;
  constexpr int kWStride = Layout::kWStride;

  VOLTA_DYNAMIC_SHARED(shared);
  __half* const x_tile = reinterpret_cast<__half*>(shared + Layout::kXTile);
  __half* const w1_tile = reinterpret_cast<__half*>(shared + Layout::kW1Tile);
  __half* const w2_tile = reinterpret_cast<__half*>(shared + Layout::kW2Tile);

  const int t = static_cast<int>(threadIdx.x);
  const int warp = t / 32;
  const int lane = t % 32;
  const int row0 = static_cast<int>(blockIdx.x) * BLOCK_M;
  const int col0 = static_cast<int>(blockIdx.y) * BLOCK_N;
  const __half zero = __float2half_rn(0.0f);

  wmma::fragment<wmma::accumulator, 16, 16, 16, float> value[kFragmentsN];
  wmma::fragment<wmma::accumulator, 16, 16, 16, float> gate[kFragmentsN];
  for (int j = 0; j < kFragmentsN; ++j) {
    wmma::fill_fragment(value[j], 0.0f);
    wmma::fill_fragment(gate[j], 0.0f);
  }

  // The entry keeps K at most INT_MAX - (BLOCK_K - 1), so k0 cannot wrap.
  for (int k0 = 0; k0 < K; k0 += BLOCK_K) {
    __syncthreads();  // every warp is done with the previous step's tiles

    // Out-of-range elements become exact zeros: they add nothing to the
    // products, and nothing outside the operands is read.
    for (int i = t; i < BLOCK_M * BLOCK_K; i += kThreads) {
      const int r = i / BLOCK_K;
      const int c = i % BLOCK_K;
      const int row = row0 + r;
      const int k = k0 + c;
      x_tile[r * kXStride + c] =
          row < M && k < K ? x[static_cast<long long>(row) * K + k] : zero;
    }
    for (int i = t; i < BLOCK_K * BLOCK_N; i += kThreads) {
      const int r = i / BLOCK_N;
      const int c = i % BLOCK_N;
      const int k = k0 + r;
      const int col = col0 + c;
      __half v1 = zero;
      __half v2 = zero;
      if (k < K && col < N) {
        const long long at = static_cast<long long>(k) * N + col;
        v1 = w1[at];
        v2 = w2[at];
      }
      w1_tile[r * kWStride + c] = v1;
      w2_tile[r * kWStride + c] = v2;
    }
    __syncthreads();  // the tiles are filled

    for (int kk = 0; kk < BLOCK_K; kk += 16) {
      // One x fragment feeds the value and the gate product of every column
      // fragment.
      wmma::fragment<wmma::matrix_a, 16, 16, 16, __half, wmma::row_major> a;
      wmma::load_matrix_sync(a, x_tile + 16 * warp * kXStride + kk, kXStride);
      for (int j = 0; j < kFragmentsN; ++j) {
        wmma::fragment<wmma::matrix_b, 16, 16, 16, __half, wmma::row_major> b;
        wmma::load_matrix_sync(b, w1_tile + kk * kWStride + 16 * j, kWStride);
        wmma::mma_sync(value[j], a, b, value[j]);
        wmma::load_matrix_sync(b, w2_tile + kk * kWStride + 16 * j, kWStride);
        wmma::mma_sync(gate[j], a, b, gate[j]);
      }
    }
  }

  // The staging lies outside the tiles and each warp touches only its own
  // part, so the warps need no block barrier here.
  float* const value_stage =
      reinterpret_cast<float*>(shared + Layout::kStage) +
      warp * Layout::kStageFloatsPerWarp;
  float* const gate_stage = value_stage + 16 * 16;
  const int strip = row0 + 16 * warp;
  for (int j = 0; j < kFragmentsN; ++j) {
    wmma::store_matrix_sync(value_stage, value[j], Layout::kStageStride,
                            wmma::mem_row_major);
    wmma::store_matrix_sync(gate_stage, gate[j], Layout::kStageStride,
                            wmma::mem_row_major);
    __syncwarp();  // lanes read elements that other lanes stored
    for (int i = lane; i < 16 * 16; i += 32) {
      const int row = strip + i / 16;
      const int col = col0 + 16 * j + i % 16;
      if (col < N && row < M) {
        out[static_cast<long long>(row) * N + col] =
            GatedElement(value_stage[i], gate_stage[i], b1[col], b2[col],
                         row_scale[row]);
      }
    }
    __syncwarp();  // every lane is done before the next fragment is stored
  }
}

template __global__ void volta_gdp_wmma_kernel<64, 64, 32>(
    const __half* x, const __half* w1, const __half* b1, const __half* w2,
    const __half* b2, const __half* row_scale, __half* out, int M, int K,
    int N);
