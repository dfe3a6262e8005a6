// Device arithmetic: the guarded special functions, rounding, subnormals
// whatever the host thread's floating-point mode, and half conversions.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "sim/device.h"
#include "tests/sim/run_kernel.h"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Raw bits, so comparisons tell +0 from −0 and +inf from −inf.
uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// A NaN expectation accepts any NaN; every other value must match bit for bit.
void ExpectSame(float got, float want) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << got;
  } else {
    EXPECT_EQ(Bits(got), Bits(want)) << got << " vs " << want;
  }
}

// 2^-149 has an odd exponent, so its reciprocal square root is 2^74.5 = 2^74·√2; the two zeros
// give infinities of their own sign.
TEST(DeviceMathTest, RsqrtGuardKeepsSubnormalInputs) {
  const struct {
    float x, want;
  } cases[] = {
      {0x1p-140f, 0x1p70f},  {0x1p-126f, 0x1p63f}, {0x1p-149f, static_cast<float>(0x1p74 * std::sqrt(2.0))},
      {4.0f, 0.5f},          {0.0f, kInf},         {-0.0f, -kInf},
      {-1.0f, kNaN},         {kInf, 0.0f},         {kNaN, kNaN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    ExpectSame(sim::DeviceRsqrt(c.x), c.want);
  }
}

// -126.5 is expected as the square of ApproxExp2(-63.25). -150 is expected to give 0, and 128 to
// overflow to infinity.
TEST(DeviceMathTest, Exp2GuardProducesSubnormalsBelowMinus126) {
  const float h = sim::ApproxExp2(-63.25f);
  const struct {
    float x, want;
  } cases[] = {
      {-140.0f, 0x1p-140f}, {-149.0f, 0x1p-149f}, {-150.0f, 0.0f},
      {-126.0f, 0x1p-126f}, {-126.5f, h * h},     {3.0f, 8.0f},
      {0.0f, 1.0f},         {128.0f, kInf},       {-kInf, 0.0f},
      {kNaN, kNaN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    ExpectSame(sim::DeviceExp2(c.x), c.want);
  }
}

// Each output is one device operation on inputs that are subnormal, NaN or exact ties, so any
// flushing or wrong rounding shows in the bits.
__global__ void ArithmeticKernel(const float* in, float* out) {
  out[0] = __fmul_rn(in[0], in[1]);
  out[1] = exp2f(in[2]);
  out[2] = rsqrtf(in[3]);
  out[3] = __fadd_rn(in[3], 0.0f);
  out[4] = fmaxf(in[4], 1.0f);
  out[5] = fminf(2.0f, in[4]);
  // One rounding: (1 + 2^-12)^2 - (1 + 2^-11) is exactly 2^-24.
  out[6] = __fmaf_rn(in[5], in[5], -__fadd_rn(1.0f, 0x1p-11f));
  out[7] = __frcp_rn(in[6]);
  out[8] = __fdiv_rn(1.0f, in[6]);
  out[9] = __int2float_rn(16777217);  // halfway: to even
}

TEST(DeviceMathTest, KernelArithmeticIgnoresTheHostThreadsFlushToZero) {
  const std::vector<float> in = {0x1p-100f, 0x1p-40f, -140.0f, 0x1p-140f,
                                 kNaN,      1.0f + 0x1p-12f, 3.0f};
  std::vector<float> out(10);
  sim::SetBlockParallelism(1);  // run the block on this thread
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(saved | 0x8040);  // flush to zero, denormals are zero
  const std::string fault =
      sim_test::RunKernel<&ArithmeticKernel>(1, 1, 0, in.data(), out.data());
  // Read before restoring, so the check below shows the kernel run left the host thread's mode as
  // it found it.
  const unsigned after = _mm_getcsr();
  _mm_setcsr(saved);
  sim::SetBlockParallelism(0);
  ASSERT_EQ(fault, "");
  EXPECT_EQ(after, saved | 0x8040);
  // 2^-100·2^-40 = 2^-140 is subnormal; with flush-to-zero honoured it would read 0.
  ExpectSame(out[0], 0x1p-140f);
  ExpectSame(out[1], 0x1p-140f);
  ExpectSame(out[2], 0x1p70f);
  // Adding zero keeps the subnormal input 2^-140, which denormals-are-zero would turn into 0.
  ExpectSame(out[3], 0x1p-140f);
  // fmaxf and fminf return the non-NaN operand.
  ExpectSame(out[4], 1.0f);
  ExpectSame(out[5], 2.0f);
  ExpectSame(out[6], 0x1p-24f);
  ExpectSame(out[7], 1.0f / 3.0f);
  ExpectSame(out[8], 1.0f / 3.0f);
  // 16777217 = 2^24 + 1 sits halfway between 2^24 and 2^24 + 2; the tie goes to the even 2^24.
  ExpectSame(out[9], 16777216.0f);
}

TEST(DeviceMathTest, HalfConversionsRoundToNearestEvenAndKeepSubnormals) {
  // Every half converts to float and back unchanged (NaNs stay NaN).
  for (uint32_t b = 0; b < 0x10000; ++b) {
    const uint16_t bits = static_cast<uint16_t>(b);
    __half h;
    std::memcpy(static_cast<void*>(&h), &bits, sizeof bits);
    const float f = __half2float(h);
    const __half back = __float2half_rn(f);
    uint16_t back_bits;
    std::memcpy(&back_bits, &back, sizeof back_bits);
    if (std::isnan(f)) {
      // A NaN must come back as a NaN, with all exponent bits set and a nonzero mantissa; the
      // payload may differ.
      EXPECT_EQ(back_bits & 0x7c00, 0x7c00) << b;
      EXPECT_NE(back_bits & 0x03ff, 0) << b;
    } else {
      ASSERT_EQ(back_bits, bits) << b;
    }
  }
  // Floats to half against the compiler's correctly rounded conversion: a
  // stride through all finite floats, plus the ties and the edges.
  std::vector<float> values = {65504.0f,  65519.996f, 65520.0f,  0x1p-25f,
                               0x1.000002p-25f, 0x1.8p-24f, 0x1.4p-24f,
                               0x1.002p0f, 0x1.006p0f, -0x1.8p-24f, kInf, -kInf};
  // Bit patterns from 0 up to but not including +inf, in steps of 9973, cover subnormals, normals
  // and values beyond the half range, each with both signs.
  for (uint64_t b = 0; b < 0x7f800000u; b += 9973) {
    float f;
    const uint32_t bits = static_cast<uint32_t>(b);
    std::memcpy(&f, &bits, sizeof f);
    values.push_back(f);
    values.push_back(-f);
  }
  // Among the edges: 65520 is halfway above 65504 and rounds to infinity; 2^-25 is half the
  // smallest half subnormal and rounds to 0; 1.5·2^-24 rounds up to 2·2^-24; and 1 + 2^-11 rounds
  // down to 1.
  for (float f : values) {
    const __half h = __float2half_rn(f);
    const _Float16 want = static_cast<_Float16>(f);
    uint16_t got_bits, want_bits;
    std::memcpy(&got_bits, &h, sizeof got_bits);
    std::memcpy(&want_bits, &want, sizeof want_bits);
    ASSERT_EQ(got_bits, want_bits) << f;
  }
}

}  // namespace
