// Host models of the WMMA GDP kernel: one that takes every rounding step the
// kernel takes on the CPU device (the sums as 16x16x16 fragment products over
// K zero-padded to whole 32-wide steps, in sim::MmaStep's order; the element
// steps of the epilogue with the device's exponential), and the plain
// mathematics in float64.
#pragma once

#include <cmath>
#include <vector>

#include <cuda_fp16.h>

#include "sim/device_math.h"
#include "sim/mma_step.h"

namespace volta::reference {

inline constexpr float kMinusLog2E = -1.44269502162933349609375f;

// sum[m, n] = Σk a[m, k]·w[k, n] for a [M, K] and w [K, N], accumulated as
// the kernel does: from +0, one fragment product per 16 values of k, over the
// 32-wide steps that cover K, with zeros beyond K.
inline std::vector<float> GdpWmmaSums(const __half* a, const __half* w, int M,
                                      int K, int N) {
  const int padded_k = (K + 31) / 32 * 32;
  const __half zero = __float2half_rn(0.0f);
  std::vector<float> sum(static_cast<size_t>(M) * N);
  for (int m0 = 0; m0 < M; m0 += 16) {
    for (int n0 = 0; n0 < N; n0 += 16) {
      float acc[256] = {};
      for (int k0 = 0; k0 < padded_k; k0 += 16) {
        __half a_tile[256], w_tile[256];
        for (int i = 0; i < 16; ++i) {
          for (int j = 0; j < 16; ++j) {
            const int m = m0 + i, n = n0 + j, k_a = k0 + j, k_w = k0 + i;
            a_tile[16 * i + j] =
                m < M && k_a < K ? a[static_cast<size_t>(m) * K + k_a] : zero;
            w_tile[16 * i + j] =
                k_w < K && n < N ? w[static_cast<size_t>(k_w) * N + n] : zero;
          }
        }
        sim::MmaStep(a_tile, w_tile, acc, acc);
      }
      for (int i = 0; i < 16 && m0 + i < M; ++i) {
        for (int j = 0; j < 16 && n0 + j < N; ++j) {
          sum[static_cast<size_t>(m0 + i) * N + n0 + j] = acc[16 * i + j];
        }
      }
    }
  }
  return sum;
}

// One output element from its two sums, each step rounded on its own.
inline __half GdpWmmaElement(float value, float gate, __half b1, __half b2,
                             __half row_scale) {
  const float g = gate + __half2float(b2);
  const float q = sim::DeviceExp2(g * kMinusLog2E);
  const float s = 1.0f / (q + 1.0f);
  const float v = value + __half2float(b1);
  const float u = v * __half2float(row_scale);
  return __float2half_rn(u * s);
}

inline std::vector<__half> GdpWmma(const __half* x, const __half* w1,
                                   const __half* b1, const __half* w2,
                                   const __half* b2, const __half* row_scale,
                                   int M, int K, int N) {
  const std::vector<float> value = GdpWmmaSums(x, w1, M, K, N);
  const std::vector<float> gate = GdpWmmaSums(x, w2, M, K, N);
  std::vector<__half> out(value.size());
  for (int m = 0; m < M; ++m) {
    for (int n = 0; n < N; ++n) {
      const size_t i = static_cast<size_t>(m) * N + n;
      out[i] = GdpWmmaElement(value[i], gate[i], b1[n], b2[n], row_scale[m]);
    }
  }
  return out;
}

inline std::vector<double> GdpWmmaFloat64(const __half* x, const __half* w1,
                                          const __half* b1, const __half* w2,
                                          const __half* b2,
                                          const __half* row_scale, int M,
                                          int K, int N) {
  std::vector<double> out(static_cast<size_t>(M) * N);
  for (int m = 0; m < M; ++m) {
    for (int n = 0; n < N; ++n) {
      double v = __half2float(b1[n]);
      double g = __half2float(b2[n]);
      for (int k = 0; k < K; ++k) {
        const double a = __half2float(x[static_cast<size_t>(m) * K + k]);
        v += a * __half2float(w1[static_cast<size_t>(k) * N + n]);
        g += a * __half2float(w2[static_cast<size_t>(k) * N + n]);
      }
      out[static_cast<size_t>(m) * N + n] =
          v * __half2float(row_scale[m]) / (1.0 + std::exp(-g));
    }
  }
  return out;
}

}  // namespace volta::reference
