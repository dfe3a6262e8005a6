// Host models of the layer norm: one that takes every rounding step the kernel
// takes (32 lanes, butterfly reduction, the device's reciprocal square root),
// and the plain mathematics in float64.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <cuda_fp16.h>

#include "sim/device_math.h"

namespace volta::reference {

// Walks each row as one 32-lane group would. Lane l sums elements l, l+32, l+64 and so on, and a
// butterfly reduction then leaves the row totals in every lane. For C = 40, lane 0 adds x[0] and
// x[32], while lane 8 adds only x[8].
inline void LayerNorm(const __half* x, const float* gamma, const float* beta,
                      __half* out, int M, int C, float eps) {
  const float inv_c = 1.0f / static_cast<float>(C);
  for (int r = 0; r < M; ++r) {
    const __half* xr = x + static_cast<long long>(r) * C;
    std::array<float, 32> s{}, q{};
    for (int lane = 0; lane < 32; ++lane) {
      for (int c = lane; c < C; c += 32) {
        const float v = __half2float(xr[c]);
        s[lane] = s[lane] + v;
        q[lane] = std::fma(v, v, q[lane]);
      }
    }
    // Each round builds new arrays from the previous round's values, as a shuffle does. After
    // offsets 16, 8, 4, 2 and 1, each lane holds the sum of all 32, added in butterfly order
    // rather than left to right.
    for (int k = 16; k >= 1; k /= 2) {
      std::array<float, 32> s2{}, q2{};
      for (int lane = 0; lane < 32; ++lane) {
        s2[lane] = s[lane] + s[lane ^ k];
        q2[lane] = q[lane] + q[lane ^ k];
      }
      s = s2;
      q = q2;
    }
    const float mean = s[0] * inv_c;
    // Variance is E[x²] − mean² with the subtraction fused; cancellation can make it slightly
    // negative, hence the clamp before the reciprocal square root.
    float var = std::fma(q[0], inv_c, -(mean * mean));
    var = std::fmax(var, 0.0f);
    const float rstd = sim::DeviceRsqrt(var + eps);
    for (int c = 0; c < C; ++c) {
      const float t = rstd * (__half2float(xr[c]) - mean);
      out[static_cast<long long>(r) * C + c] =
          __float2half_rn(std::fma(t, gamma[c], beta[c]));
    }
  }
}

inline std::vector<double> LayerNormFloat64(const __half* x, const float* gamma,
                                            const float* beta, int M, int C,
                                            double eps) {
  std::vector<double> out(static_cast<size_t>(M) * C);
  for (int r = 0; r < M; ++r) {
    double mean = 0, var = 0;
    for (int c = 0; c < C; ++c) mean += __half2float(x[r * C + c]);
    mean /= C;
    for (int c = 0; c < C; ++c) {
      const double d = __half2float(x[r * C + c]) - mean;
      var += d * d;
    }
    var /= C;
    // A two-pass mean then variance in double, with the library square root, as the accurate
    // baseline.
    const double rstd = 1.0 / std::sqrt(var + eps);
    for (int c = 0; c < C; ++c) {
      out[r * C + c] = (__half2float(x[r * C + c]) - mean) * rstd * gamma[c] + beta[c];
    }
  }
  return out;
}

}  // namespace volta::reference
