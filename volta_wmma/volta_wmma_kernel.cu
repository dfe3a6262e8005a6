// Attention forward pass on the tensor cores. One block computes one query
// tile of BQ rows of one (batch, head); the keys stream through in blocks of
// BK with a running softmax in base 2. Warp w owns tile rows 16w..16w+15 on
// the tensor cores; the two threads 2r and 2r+1 (neighbouring lanes of that
// warp) share tile row r for the scalar work, each on the columns of its
// parity. The next key block is fetched into registers while the current one
// is computed.
#include "common/device.h"
#include "volta_wmma/tile_layout.h"
#include "volta_wmma/volta_wmma_kernel.h"

#if !defined(__CUDACC_RTC__)
#include "common/launch.h"
#endif

// Loop unrolling for the device compiler: full, so that fragment and
// register arrays stay in registers, or by a factor.
#if defined(__CUDACC_RTC__)
#define VOLTA_WMMA_UNROLL _Pragma("unroll")
#define VOLTA_WMMA_UNROLL_BY_4 _Pragma("unroll 4")
#else
#define VOLTA_WMMA_UNROLL
#define VOLTA_WMMA_UNROLL_BY_4
#endif

namespace {

namespace wmma = nvcuda::wmma;
using volta::wmma::Layout;

// log2 e in single precision: scores are carried in base 2.
constexpr float kLog2e = 1.44269502162933349609375f;
// -10000 * log2 e in single precision (0xc6616bcd): the score of a masked or
// out-of-range key, whatever the scale.
constexpr float kMaskedScore = -14426.9501953125f;
// Lower bound of the row sum before the final reciprocal.
constexpr float kRowSumFloor = 1e-30f;
constexpr unsigned kFullMask = 0xffffffffu;

// One key block's keys and values as one thread fetches them: element
// i = t + 2*BQ*c of the BK x D tile, zero for columns at or beyond Dr and for
// keys at or beyond Sk.
template <int D, int BQ, int BK>
struct KeyBlockRegisters {
  static constexpr int kCount = Layout<D, BQ, BK>::kKeysPerThread;
  __half key[kCount];
  __half value[kCount];

  __device__ __forceinline__ void Load(const __half* k, const __half* v,
                                       long long row0, int k0, int Sk, int Dr,
                                       int t) {
    // 2*BQ is a multiple of D: a thread keeps its column for every c and
    // moves down kRowsPerPass rows.
    constexpr int kRowsPerPass = 2 * BQ / D;
    const int d = t % D;
    const int j0 = t / D;
    VOLTA_WMMA_UNROLL
    for (int c = 0; c < kCount; ++c) {
      const int j = j0 + kRowsPerPass * c;
      __half kv = __ushort_as_half(0);
      __half vv = __ushort_as_half(0);
      if (d < Dr && j < Sk - k0) {
        const long long offset = (row0 + (k0 + j)) * Dr + d;
        kv = k[offset];
        vv = v[offset];
      }
      key[c] = kv;
      value[c] = vv;
    }
  }

  __device__ __forceinline__ void Store(__half* key_tile, __half* value_tile,
                                        int t) const {
    VOLTA_WMMA_UNROLL
    for (int c = 0; c < kCount; ++c) {
      key_tile[t + 2 * BQ * c] = key[c];
      value_tile[t + 2 * BQ * c] = value[c];
    }
  }
};

}  // namespace

template <int D, int BQ, int BK>
__global__ void __launch_bounds__(2 * BQ)
    volta_wmma_kernel(const __half* q, const __half* k, const __half* v,
                      const __half* bias, const unsigned char* mask,
                      __half* out, int N, int H, int S, int Sk, int Dr,
                      float scale) {
  VOLTA_KERNEL_HOST_ROLE(volta::LaunchFromHost, &volta_wmma_kernel<D, BQ, BK>,
                         q, k, v, bias, mask, out, N, H, S, Sk, Dr, scale);
  using L = Layout<D, BQ, BK>;
  using QueryFragment =
      wmma::fragment<wmma::matrix_a, 16, 16, 16, __half, wmma::row_major>;
  using KeyFragment =
      wmma::fragment<wmma::matrix_b, 16, 16, 16, __half, wmma::col_major>;
  using ProbFragment =
      wmma::fragment<wmma::matrix_a, 16, 16, 16, __half, wmma::row_major>;
  using ValueFragment =
      wmma::fragment<wmma::matrix_b, 16, 16, 16, __half, wmma::row_major>;
  using Accumulator = wmma::fragment<wmma::accumulator, 16, 16, 16, float>;

  const int q0 = static_cast<int>(blockIdx.x) * BQ;
  if (q0 >= S) return;
  const int h = static_cast<int>(blockIdx.y);
  const int b = static_cast<int>(blockIdx.z);
  const int bh = b * H + h;
  const int t = static_cast<int>(threadIdx.x);
  const int w = t / 32;
  const int r = t / 2;          // this thread's tile row
  const int parity = t & 1;     // and its columns' parity
  const bool row_in_range = r < S - q0;
  const long long query_row0 = static_cast<long long>(bh) * S + q0;
  const long long key_row0 = static_cast<long long>(bh) * Sk;

  VOLTA_DYNAMIC_SHARED(shared);
  float* const score_tile = reinterpret_cast<float*>(shared + L::kScore);
  __half* const query_tile = reinterpret_cast<__half*>(shared + L::kScore);
  __half* const prob_tile = reinterpret_cast<__half*>(shared + L::kProb);
  __half* const key_tile = reinterpret_cast<__half*>(shared + L::kKey);
  __half* const value_tile = reinterpret_cast<__half*>(shared + L::kValue);
  float* const out_accum = reinterpret_cast<float*>(shared + L::kAccum);
  float* const row_max = reinterpret_cast<float*>(shared + L::kRowMax);
  float* const row_sum = reinterpret_cast<float*>(shared + L::kRowSum);

  // The warp's own rows.
  float* const warp_scores = score_tile + 16 * w * L::kScoreStride;
  __half* const warp_probs = prob_tile + 16 * w * L::kProbStride;
  float* const my_scores = score_tile + r * L::kScoreStride;
  __half* const my_probs = prob_tile + r * L::kProbStride;
  float* const my_accum = out_accum + r * D;

  // Query tile, zero beyond Dr and beyond S. Element i = t + 2*BQ*c is
  // (i / D, i % D), and i % D = t % D since 2*BQ is a multiple of D.
  VOLTA_WMMA_UNROLL
  for (int c = 0; c < D / 2; ++c) {
    const int i = t + L::kThreads * c;
    const int row = i / D;
    const int d = t % D;
    __half value = __ushort_as_half(0);
    if (d < Dr && row < S - q0) value = q[(query_row0 + row) * Dr + d];
    query_tile[i] = value;
  }
  __syncthreads();  // 1

  QueryFragment query[D / 16];
  VOLTA_WMMA_UNROLL
  for (int f = 0; f < D / 16; ++f) {
    wmma::load_matrix_sync(query[f], query_tile + 16 * w * D + 16 * f, D);
  }
  __syncthreads();  // 2: score_tile is free from here on

  VOLTA_WMMA_UNROLL
  for (int c = 0; c < D / 2; ++c) out_accum[t + L::kThreads * c] = 0.0f;
  if (t < BQ) {
    row_max[t] = __half2float(__ushort_as_half(0xfc00));  // -inf
    row_sum[t] = 0.0f;
  }

  KeyBlockRegisters<D, BQ, BK> next;
  next.Load(k, v, key_row0, 0, Sk, Dr, t);
  __syncthreads();  // 3
  next.Store(key_tile, value_tile, t);
  __syncthreads();  // 4

  const float scale2 = __fmul_rn(scale, kLog2e);
  const long long bias_row = (static_cast<long long>(h) * S + q0 + r) * Sk;
  const long long mask_row = static_cast<long long>(b) * Sk;

  for (int k0 = 0; k0 < Sk;) {
    const bool more = Sk - k0 > BK;
    if (more) next.Load(k, v, key_row0, k0 + BK, Sk, Dr, t);

    // Raw scores Q*K^T of the warp's 16 rows, 16 keys at a time.
    VOLTA_WMMA_UNROLL
    for (int n = 0; n < BK / 16; ++n) {
      Accumulator acc;
      wmma::fill_fragment(acc, 0.0f);
      VOLTA_WMMA_UNROLL
      for (int f = 0; f < D / 16; ++f) {
        KeyFragment key;
        wmma::load_matrix_sync(key, key_tile + 16 * n * D + 16 * f, D);
        wmma::mma_sync(acc, query[f], key, acc);
      }
      wmma::store_matrix_sync(warp_scores + 16 * n, acc, L::kScoreStride,
                              wmma::mem_row_major);
    }
    __syncwarp();

    // Base-2 scores with bias and mask; the running maximum.
    const float m_old = row_max[r];
    float m = m_old;
    const int keys_left = row_in_range ? Sk - k0 : 0;
    const long long mask_base = mask_row + k0;
    const long long bias_base = bias_row + k0;
    VOLTA_WMMA_UNROLL_BY_4
    for (int jj = 0; jj < BK / 2; ++jj) {
      const int j = 2 * jj + parity;
      float s = kMaskedScore;
      if (j < keys_left && mask[mask_base + j] != 0) {
        const float b2 = __fmul_rn(__half2float(bias[bias_base + j]), kLog2e);
        s = __fmaf_rn(my_scores[j], scale2, b2);
      }
      my_scores[j] = s;
      m = fmaxf(m, s);
    }
    const float m_new = fmaxf(m, __shfl_xor_sync(kFullMask, m, 1));

    // Weights: half precision for P*V, single precision for the sum.
    float partial = 0.0f;
    VOLTA_WMMA_UNROLL
    for (int jj = 0; jj < BK / 2; ++jj) {
      const int j = 2 * jj + parity;
      const float p = exp2f(__fsub_rn(my_scores[j], m_new));
      my_probs[j] = __float2half_rn(p);
      partial = __fadd_rn(partial, p);
    }
    const float alpha = exp2f(__fsub_rn(m_old, m_new));
    const float pair_sum =
        __fadd_rn(partial, __shfl_xor_sync(kFullMask, partial, 1));
    if (parity == 0) {
      const float l = row_sum[r];
      row_max[r] = m_new;
      row_sum[r] = __fmaf_rn(alpha, l, pair_sum);
    }
    __syncwarp();

    // P*V, staged in the warp's score_tile rows kChunk columns at a time,
    // then folded into out_accum.
    VOLTA_WMMA_UNROLL
    for (int c0 = 0; c0 < D; c0 += L::kChunk) {
      if (c0 > 0) __syncwarp();  // the previous chunk has been read
      VOLTA_WMMA_UNROLL
      for (int u = 0; u < L::kChunk / 16; ++u) {
        Accumulator acc;
        wmma::fill_fragment(acc, 0.0f);
        VOLTA_WMMA_UNROLL
        for (int kk = 0; kk < BK / 16; ++kk) {
          ProbFragment prob;
          ValueFragment value;
          wmma::load_matrix_sync(prob, warp_probs + 16 * kk, L::kProbStride);
          wmma::load_matrix_sync(value, value_tile + 16 * kk * D + c0 + 16 * u,
                                 D);
          wmma::mma_sync(acc, prob, value, acc);
        }
        wmma::store_matrix_sync(warp_scores + 16 * u, acc, L::kScoreStride,
                                wmma::mem_row_major);
      }
      __syncwarp();
      VOLTA_WMMA_UNROLL
      for (int dd = 0; dd < L::kChunk / 2; ++dd) {
        const int d = 2 * dd + parity;
        my_accum[c0 + d] = __fmaf_rn(alpha, my_accum[c0 + d], my_scores[d]);
      }
    }

    if (!more) break;
    k0 += BK;
    __syncthreads();  // 5
    next.Store(key_tile, value_tile, t);
    __syncthreads();  // 6
  }

  if (!row_in_range) return;
  const float inv = __frcp_rn(fmaxf(row_sum[r], kRowSumFloor));
  __half* const out_row = out + (query_row0 + r) * Dr;
  for (int d = parity; d < Dr; d += 2) {
    out_row[d] = __float2half_rn(__fmul_rn(my_accum[d], inv));
  }
}

#define VOLTA_WMMA_INSTANTIATE(D, BQ, BK)                                     \
  template __global__ void volta_wmma_kernel<D, BQ, BK>(                      \
      const __half*, const __half*, const __half*, const __half*,             \
      const unsigned char*, __half*, int, int, int, int, int, float);
VOLTA_WMMA_INSTANCES(VOLTA_WMMA_INSTANTIATE)
#undef VOLTA_WMMA_INSTANTIATE
