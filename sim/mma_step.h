// One 16x16x16 tensor-core step as the CPU device computes it, for the warp
// fragments (sim/wmma.h) and for host reference models alike.
#pragma once

#include <cmath>

#include <cuda_fp16.h>

namespace sim {

// d = a * b + c, all 16x16 and row-major: a is [i][k], b is [k][j], c and d
// are [i][j]. For each (i, j), in that order:
//   acc = c[i][j];
//   for k = 0, 1, ..., 15: acc = fmaf(float(a[i][k]), float(b[k][j]), acc);
//   d[i][j] = acc;
// A product of two halves is exact in single precision, so each step rounds
// once, after the addition. The hardware's order and rounding inside a step
// differ; results agree with a GPU's to within the accumulation error of 16
// terms. `d` may be `c`.
inline void MmaStep(const __half* a, const __half* b, const float* c,
                    float* d) {
  for (int i = 0; i < 16; ++i) {
    for (int j = 0; j < 16; ++j) {
      float acc = c[i * 16 + j];
      for (int k = 0; k < 16; ++k) {
        acc = std::fma(__half2float(a[i * 16 + k]), __half2float(b[k * 16 + j]),
                       acc);
      }
      d[i * 16 + j] = acc;
    }
  }
}

}  // namespace sim
