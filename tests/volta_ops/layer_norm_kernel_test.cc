// volta_layer_norm_kernel launched directly on the CPU device, against the
// host model that takes the kernel's rounding steps (bit for bit) and the
// float64 layer norm.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "common/launch.h"
#include "sim/driver.h"
#include "sim/executor.h"
#include "tests/reference/layer_norm_reference.h"
#include "tests/support/expect_halves.h"
#include "tests/support/halves.h"
#include "tests/support/sim_fixture.h"
#include "volta_ops/layer_norm_kernel.h"

namespace volta::test {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

struct Problem {
  int M, C;
  std::vector<__half> x;
  std::vector<float> gamma, beta;

  Problem(int m, int c, uint32_t seed)
      : M(m), C(c),
        x(RandomHalves(static_cast<size_t>(m) * c, seed)),
        gamma(RandomFloats(c, seed + 1, 0.5f, 1.5f)),
        beta(RandomFloats(c, seed + 2, -0.5f, 0.5f)) {}
};

// Launches with the given grid; the entry's own grid is tested through the
// handler.
cudaError_t Launch(const __half* x, const float* gamma, const float* beta,
                   __half* out, int M, int C, float eps, unsigned blocks) {
  PushAndLaunch(&volta_layer_norm_kernel, dim3(blocks), dim3(128), 0, nullptr,
                x, gamma, beta, out, M, C, eps);
  return cudaGetLastError();
}

unsigned EntryBlocks(int M) { return M <= 262140 ? (M + 3) / 4 : 65535; }

std::vector<__half> RunKernel(const Problem& p, float eps, unsigned blocks) {
  std::vector<__half> out(p.x.size());
  EXPECT_EQ(Launch(p.x.data(), p.gamma.data(), p.beta.data(), out.data(), p.M,
                   p.C, eps, blocks),
            cudaSuccess);
  return out;
}

std::vector<__half> RunModel(const Problem& p, float eps) {
  std::vector<__half> out(p.x.size());
  reference::LayerNorm(p.x.data(), p.gamma.data(), p.beta.data(), out.data(),
                       p.M, p.C, eps);
  return out;
}

class LayerNormKernelTest : public SimTest {};

TEST_F(LayerNormKernelTest, MatchesTheModelBitForBitAndFloat64Closely) {
  const struct {
    int M, C;
  } shapes[] = {{1, 1}, {3, 7}, {4, 31}, {5, 32}, {6, 33}, {9, 100},
                {2, 1000}, {17, 64}};
  for (const auto& s : shapes) {
    SCOPED_TRACE(testing::Message() << s.M << "x" << s.C);
    const Problem p(s.M, s.C, 1234 + s.M * 7 + s.C);
    const float eps = 1e-5f;
    const auto got = RunKernel(p, eps, EntryBlocks(p.M));
    ExpectSameHalves(got, RunModel(p, eps));
    const auto exact = reference::LayerNormFloat64(
        p.x.data(), p.gamma.data(), p.beta.data(), p.M, p.C, eps);
    for (size_t i = 0; i < got.size(); ++i) {
      // Half rounding of the output dominates: 2^-11 relative, plus the
      // single-precision statistics.
      EXPECT_NEAR(__half2float(got[i]), exact[i],
                  std::abs(exact[i]) * 2e-3 + 2e-3)
          << i;
    }
  }
}

TEST_F(LayerNormKernelTest, RowsBeyondTheGridTakeTheGridStride) {
  // One block of four warps for 13 rows: warps take rows r, r + 4, r + 8, ...
  const Problem p(13, 40, 77);
  ExpectSameHalves(RunKernel(p, 1e-5f, 1), RunModel(p, 1e-5f));
}

TEST_F(LayerNormKernelTest, ResultDoesNotDependOnTheFiberOrder) {
  const Problem p(8, 70, 5);
  const auto first = RunKernel(p, 1e-3f, 2);
  for (uint64_t seed : {1u, 2u, 3u}) {
    sim::SetScheduleSeed(seed);
    ExpectSameHalves(RunKernel(p, 1e-3f, 2), first);
  }
  sim::SetScheduleSeed(0);
}

TEST_F(LayerNormKernelTest, OutMayAliasX) {
  Problem p(6, 45, 9);
  const auto want = RunModel(p, 1e-5f);
  ASSERT_EQ(Launch(p.x.data(), p.gamma.data(), p.beta.data(), p.x.data(), p.M,
                   p.C, 1e-5f, 2),
            cudaSuccess);
  ExpectSameHalves(p.x, want);
}

TEST_F(LayerNormKernelTest, ConstantRowsGiveBeta) {
  // C = 1 and all-zero rows have variance 0: with eps > 0 every output is
  // half(beta[c]).
  for (int C : {1, 5}) {
    Problem p(3, C, 3);
    if (C > 1) std::fill(p.x.begin(), p.x.end(), __float2half_rn(0.0f));
    const auto got = RunKernel(p, 1e-5f, 1);
    for (int r = 0; r < p.M; ++r) {
      for (int c = 0; c < C; ++c) {
        EXPECT_EQ(Bits(got[r * C + c]), Bits(__float2half_rn(p.beta[c])));
      }
    }
  }
}

TEST_F(LayerNormKernelTest, DegenerateEpsilonsFollowIeee) {
  // eps = 0 with a zero variance: rstd = +inf, so (x - mean) * inf is NaN
  // where x == mean. A negative eps beyond the variance: rstd = NaN.
  Problem zero(2, 8, 4);
  std::fill(zero.x.begin(), zero.x.end(), __float2half_rn(0.0f));
  for (__half h : RunKernel(zero, 0.0f, 1)) EXPECT_TRUE(__hisnan(h));
  ExpectSameHalves(RunKernel(zero, 0.0f, 1), RunModel(zero, 0.0f));

  Problem p(3, 20, 8);
  for (__half h : RunKernel(p, -100.0f, 1)) EXPECT_TRUE(__hisnan(h));
  ExpectSameHalves(RunKernel(p, -100.0f, 1), RunModel(p, -100.0f));
}

TEST_F(LayerNormKernelTest, NonFiniteInputs) {
  Problem p(2, 6, 11);
  p.gamma = {1.0f, -1.0f, 0.0f, 2.0f, -2.0f, 1.0f};
  p.x[0 * 6 + 3] = __float2half_rn(std::nanf(""));
  p.x[1 * 6 + 0] = __float2half_rn(kInf);
  const auto got = RunKernel(p, 1e-5f, 1);
  ExpectSameHalves(got, RunModel(p, 1e-5f));
  for (int c = 0; c < 6; ++c) EXPECT_TRUE(__hisnan(got[c])) << c;
  // One +inf in a finite row: the variance is NaN, clamped to 0, so
  // rstd = rsqrt(eps); the infinite column is NaN, the others -inf * sign(gamma)
  // and NaN where gamma is 0.
  EXPECT_TRUE(__hisnan(got[6 + 0]));
  EXPECT_EQ(__half2float(got[6 + 1]), kInf);
  EXPECT_TRUE(__hisnan(got[6 + 2]));
  EXPECT_EQ(__half2float(got[6 + 3]), -kInf);
  EXPECT_EQ(__half2float(got[6 + 4]), kInf);
  EXPECT_EQ(__half2float(got[6 + 5]), -kInf);
}

TEST_F(LayerNormKernelTest, WritesOnlyTheRowsAndColumnsItOwns) {
  // Exact-size buffers (AddressSanitizer catches any access past them) and a
  // sentinel past the last row in a larger out.
  const Problem p(5, 3, 21);
  std::vector<__half> out(p.x.size() + 8, __float2half_rn(9.0f));
  ASSERT_EQ(Launch(p.x.data(), p.gamma.data(), p.beta.data(), out.data(), p.M,
                   p.C, 1e-5f, 2),
            cudaSuccess);
  for (size_t i = p.x.size(); i < out.size(); ++i) {
    EXPECT_EQ(__half2float(out[i]), 9.0f);
  }
}

TEST_F(LayerNormKernelTest, ZeroColumnsVisitsRowsAndWritesNothing) {
  std::vector<__half> x(1), out(4, __float2half_rn(3.0f));
  std::vector<float> gamma(1), beta(1);
  ASSERT_EQ(Launch(x.data(), gamma.data(), beta.data(), out.data(), 4, 0,
                   1e-5f, 1),
            cudaSuccess);
  for (__half h : out) EXPECT_EQ(__half2float(h), 3.0f);
}

}  // namespace
}  // namespace volta::test
