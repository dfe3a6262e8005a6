// Small helpers for half-precision test data.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <cuda_fp16.h>

namespace volta::test {

// Converts between __half values and their 16-bit patterns through memcpy and __half_raw, and
// fills vectors from an mt19937 with the given seed, so one seed always gives the same data;
// halves are rounded to nearest from floats drawn in [lo, hi).
inline uint16_t Bits(__half h) {
  uint16_t b;
  std::memcpy(&b, &h, sizeof b);
  return b;
}

inline __half FromBits(uint16_t b) {
  __half_raw raw;
  raw.x = b;
  return __half(raw);
}

inline std::vector<__half> RandomHalves(size_t n, uint32_t seed,
                                        float lo = -2.0f, float hi = 2.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<__half> v(n);
  for (auto& h : v) h = __float2half_rn(dist(rng));
  return v;
}

inline std::vector<float> RandomFloats(size_t n, uint32_t seed,
                                       float lo = -2.0f, float hi = 2.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (auto& f : v) f = dist(rng);
  return v;
}

}  // namespace volta::test
