// The CPU device's special functions, for kernels and host reference models
// alike (no fibers needed).
//
// The device computes rsqrtf and exp2f with a multi-function unit
// approximation (MUFU.RSQ, MUFU.EX2) that flushes subnormals, wrapped in a
// range guard by the device library. The guards are reproduced exactly; the
// approximations are replaced by the documented host functions ApproxRsqrt and
// ApproxExp2, so results can differ from a GPU's in the last bits.
#pragma once

#include <cmath>

namespace sim {

// Stand-in for MUFU.RSQ: 1/sqrt(x) in double, rounded to float. +0 -> +inf,
// -0 -> -inf, x < 0 -> NaN, +inf -> +0, NaN -> NaN.
inline float ApproxRsqrt(float x) {
  return static_cast<float>(1.0 / std::sqrt(static_cast<double>(x)));
}

// rsqrtf: an input below 2^-126 in magnitude (zero and subnormals; false for
// NaN) is scaled by 2^24 before the approximation and the result by 2^12
// after it, so subnormal inputs are not flushed.
inline float DeviceRsqrt(float x) {
  if (std::fabs(x) < 0x1p-126f) return ApproxRsqrt(x * 0x1p24f) * 0x1p12f;
  return ApproxRsqrt(x);
}

// Stand-in for MUFU.EX2: 2^x in double, rounded to float. -inf -> +0,
// 0 -> 1, NaN -> NaN, overflow -> +inf.
inline float ApproxExp2(float x) {
  return static_cast<float>(std::exp2(static_cast<double>(x)));
}

// exp2f: below -126 (ordered compare) the approximation is taken at x/2 and
// squared with one rounded multiply, so results down to 2^-149 come out as
// subnormals instead of zero.
inline float DeviceExp2(float x) {
  if (x < -126.0f) {
    const float h = ApproxExp2(x * 0.5f);
    return h * h;
  }
  return ApproxExp2(x);
}

}  // namespace sim
