// Host models of the attention kernel: one that takes every step and rounding
// the kernel takes (16-row groups, 16x16x16 tensor-core steps in the CPU
// device's order, base-2 scores, two threads per row with their own partial
// maxima and sums, half-precision weights in P*V), and the plain softmax
// attention in float64.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include <cuda_fp16.h>

#include "sim/device_math.h"
#include "sim/mma_step.h"

namespace volta::reference {

struct AttentionInputs {
  const __half* q;     // [N][H][S][Dr]
  const __half* k;     // [N][H][Sk][Dr]
  const __half* v;     // [N][H][Sk][Dr]
  const __half* bias;  // [H][S][Sk]
  const unsigned char* mask;  // [N][Sk]
  int N, H, S, Sk, Dr;
  float scale;
};

inline constexpr float kLog2e = 1.44269502162933349609375f;
inline constexpr float kMaskedScore = -14426.9501953125f;

namespace detail {

// Rows row0..row0+15 of a [rows][Dr] matrix as a zero-padded [16][D] tile.
inline std::vector<__half> PaddedRows(const __half* m, long long rows,
                                      long long row0, int Dr, int D) {
  std::vector<__half> tile(16 * D, __ushort_as_half(0));
  for (int r = 0; r < 16; ++r) {
    if (row0 + r >= rows) break;
    for (int d = 0; d < Dr; ++d) tile[r * D + d] = m[(row0 + r) * Dr + d];
  }
  return tile;
}

}  // namespace detail

// volta_wmma_kernel<D, BQ, BK> for any BQ (rows do not interact); writes
// columns 0..Dr-1 of every row below S.
inline void Attention(int D, int BK, const AttentionInputs& in, __half* out) {
  const int N = in.N, H = in.H, S = in.S, Sk = in.Sk, Dr = in.Dr;
  const float scale2 = in.scale * kLog2e;
  for (int b = 0; b < N; ++b) {
    for (int h = 0; h < H; ++h) {
      const long long bh = static_cast<long long>(b) * H + h;
      const __half* q = in.q + bh * S * Dr;
      const __half* k = in.k + bh * Sk * Dr;
      const __half* v = in.v + bh * Sk * Dr;
      for (int g0 = 0; g0 < S; g0 += 16) {
        const std::vector<__half> qt = detail::PaddedRows(q, S, g0, Dr, D);
        std::array<float, 16> row_max, row_sum;
        row_max.fill(-std::numeric_limits<float>::infinity());
        row_sum.fill(0.0f);
        std::vector<float> accum(16 * D, 0.0f);

        for (int k0 = 0; k0 < Sk; k0 += BK) {
          std::vector<__half> kt(BK * D), vt(BK * D);
          for (int j0 = 0; j0 < BK; j0 += 16) {
            const auto kr = detail::PaddedRows(k, Sk, k0 + j0, Dr, D);
            const auto vr = detail::PaddedRows(v, Sk, k0 + j0, Dr, D);
            std::copy(kr.begin(), kr.end(), kt.begin() + j0 * D);
            std::copy(vr.begin(), vr.end(), vt.begin() + j0 * D);
          }

          // Raw scores Q*K^T, 16 keys at a time, D/16 steps each.
          std::vector<float> z(16 * BK);
          for (int n = 0; n < BK / 16; ++n) {
            float acc[256] = {};
            for (int f = 0; f < D / 16; ++f) {
              __half a[256], bt[256];
              for (int i = 0; i < 16; ++i) {
                for (int x = 0; x < 16; ++x) {
                  a[i * 16 + x] = qt[i * D + 16 * f + x];
                  bt[x * 16 + i] = kt[(16 * n + i) * D + 16 * f + x];
                }
              }
              sim::MmaStep(a, bt, acc, acc);
            }
            for (int i = 0; i < 16; ++i) {
              for (int j = 0; j < 16; ++j) z[i * BK + 16 * n + j] = acc[i * 16 + j];
            }
          }

          std::vector<__half> p(16 * BK);
          std::array<std::array<float, 2>, 16> alpha;
          for (int r = 0; r < 16; ++r) {
            const long long i = static_cast<long long>(g0) + r;
            const float m_old = row_max[r];
            // Each of the two threads of the row: its columns' scores and
            // running maximum.
            std::array<float, 2> m = {m_old, m_old};
            std::vector<float> s(BK);
            for (int j = 0; j < BK; ++j) {
              s[j] = kMaskedScore;
              const int key = k0 + j;
              if (i < S && key < Sk && in.mask[static_cast<long long>(b) * Sk + key] != 0) {
                const float bias = __half2float(
                    in.bias[(static_cast<long long>(h) * S + i) * Sk + key]);
                s[j] = std::fma(z[r * BK + j], scale2, bias * kLog2e);
              }
              m[j & 1] = std::fmax(m[j & 1], s[j]);
            }
            const std::array<float, 2> m_new = {std::fmax(m[0], m[1]),
                                                std::fmax(m[1], m[0])};
            std::array<float, 2> partial = {0.0f, 0.0f};
            for (int j = 0; j < BK; ++j) {
              const float w = sim::DeviceExp2(s[j] - m_new[j & 1]);
              p[r * BK + j] = __float2half_rn(w);
              partial[j & 1] = partial[j & 1] + w;
            }
            for (int c = 0; c < 2; ++c) {
              alpha[r][c] = sim::DeviceExp2(m_old - m_new[c]);
            }
            row_sum[r] = std::fma(alpha[r][0], row_sum[r], partial[0] + partial[1]);
            row_max[r] = m_new[0];
          }

          // P*V, 16 output columns at a time, BK/16 steps each.
          for (int u = 0; u < D / 16; ++u) {
            float acc[256] = {};
            for (int kk = 0; kk < BK / 16; ++kk) {
              __half a[256], bt[256];
              for (int i = 0; i < 16; ++i) {
                for (int x = 0; x < 16; ++x) {
                  a[i * 16 + x] = p[i * BK + 16 * kk + x];
                  bt[i * 16 + x] = vt[(16 * kk + i) * D + 16 * u + x];
                }
              }
              sim::MmaStep(a, bt, acc, acc);
            }
            for (int r = 0; r < 16; ++r) {
              for (int x = 0; x < 16; ++x) {
                const int d = 16 * u + x;
                accum[r * D + d] =
                    std::fma(alpha[r][d & 1], accum[r * D + d], acc[r * 16 + x]);
              }
            }
          }
        }

        for (int r = 0; r < 16 && g0 + r < S; ++r) {
          const float inv = 1.0f / std::fmax(row_sum[r], 1e-30f);
          __half* o = out + (bh * S + g0 + r) * Dr;
          for (int d = 0; d < Dr; ++d) o[d] = __float2half_rn(accum[r * D + d] * inv);
        }
      }
    }
  }
}

// The softmax attention the kernel approximates, in float64: natural scores
// scale * q.k + bias, -10000 for masked keys and for the out-of-range keys of
// the last block of BK (zero value rows), which count in the denominator.
// [N][H][S][Dr]; rows are all 0 when Sk < 1.
inline std::vector<double> AttentionFloat64(int BK, const AttentionInputs& in) {
  const int N = in.N, H = in.H, S = in.S, Sk = in.Sk, Dr = in.Dr;
  const int keys = Sk < 1 ? 0 : (Sk + BK - 1) / BK * BK;
  std::vector<double> out(static_cast<size_t>(N) * H * S * Dr, 0.0);
  std::vector<double> e(keys);
  for (int b = 0; b < N; ++b) {
    for (int h = 0; h < H; ++h) {
      const long long bh = static_cast<long long>(b) * H + h;
      for (int i = 0; i < S && keys > 0; ++i) {
        const __half* q = in.q + (bh * S + i) * Dr;
        double e_max = -std::numeric_limits<double>::infinity();
        for (int j = 0; j < keys; ++j) {
          e[j] = -10000.0;
          if (j < Sk && in.mask[static_cast<long long>(b) * Sk + j] != 0) {
            const __half* kj = in.k + (bh * Sk + j) * Dr;
            double dot = 0.0;
            for (int d = 0; d < Dr; ++d) {
              dot += static_cast<double>(__half2float(q[d])) * __half2float(kj[d]);
            }
            e[j] = in.scale * dot +
                   __half2float(in.bias[(static_cast<long long>(h) * S + i) * Sk + j]);
          }
          e_max = std::max(e_max, e[j]);
        }
        double sum = 0.0;
        double* o = out.data() + (bh * S + i) * Dr;
        for (int j = 0; j < keys; ++j) {
          const double w = std::exp(e[j] - e_max);
          sum += w;
          if (j >= Sk) continue;
          const __half* vj = in.v + (bh * Sk + j) * Dr;
          for (int d = 0; d < Dr; ++d) o[d] += w * __half2float(vj[d]);
        }
        for (int d = 0; d < Dr; ++d) o[d] /= sum;
      }
    }
  }
  return out;
}

}  // namespace volta::reference
