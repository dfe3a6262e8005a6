// volta_gdp_wmma_kernel<64, 64, 32> launched directly on the CPU device,
// against the host model that takes the kernel's rounding steps (bit for bit:
// the model shares the CPU device's exponential and the order inside one
// fragment product) and the float64 mathematics.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "common/launch.h"
#include "sim/driver.h"
#include "sim/executor.h"
#include "tests/reference/gdp_wmma_reference.h"
#include "tests/support/expect_halves.h"
#include "tests/support/halves.h"
#include "tests/support/sim_fixture.h"
#include "volta_gdp_wmma/volta_gdp_wmma_kernel.h"

namespace volta::test {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

struct Problem {
  int M, K, N;
  std::vector<__half> x, w1, b1, w2, b2, row_scale;

  Problem(int m, int k, int n, uint32_t seed)
      : M(m), K(k), N(n),
        x(RandomHalves(static_cast<size_t>(m) * k, seed, -1.0f, 1.0f)),
        w1(RandomHalves(static_cast<size_t>(k) * n, seed + 1, -1.0f, 1.0f)),
        b1(RandomHalves(n, seed + 2)),
        w2(RandomHalves(static_cast<size_t>(k) * n, seed + 3, -1.0f, 1.0f)),
        b2(RandomHalves(n, seed + 4)),
        row_scale(RandomHalves(m, seed + 5, 0.5f, 1.5f)) {}
};

// The operand pointers of one launch; a test may point them anywhere.
struct Pointers {
  const __half *x, *w1, *b1, *w2, *b2, *row_scale;

  explicit Pointers(const Problem& p)
      : x(p.x.data()), w1(p.w1.data()), b1(p.b1.data()), w2(p.w2.data()),
        b2(p.b2.data()), row_scale(p.row_scale.data()) {}
};

unsigned Tiles(int size) { return static_cast<unsigned>((size + 63) / 64); }

// The entry's launch: one block of 128 threads per 64 x 64 tile of out.
cudaError_t Launch(const Pointers& in, __half* out, int M, int K, int N) {
  PushAndLaunch(&volta_gdp_wmma_kernel<64, 64, 32>, dim3(Tiles(M), Tiles(N)),
                dim3(128), 22528, nullptr, in.x, in.w1, in.b1, in.w2, in.b2,
                in.row_scale, out, M, K, N);
  return cudaGetLastError();
}

std::vector<__half> RunKernel(const Problem& p) {
  std::vector<__half> out(static_cast<size_t>(p.M) * p.N);
  EXPECT_EQ(Launch(Pointers(p), out.data(), p.M, p.K, p.N), cudaSuccess);
  return out;
}

std::vector<__half> RunModel(const Problem& p) {
  return reference::GdpWmma(p.x.data(), p.w1.data(), p.b1.data(), p.w2.data(),
                            p.b2.data(), p.row_scale.data(), p.M, p.K, p.N);
}

class GdpWmmaKernelTest : public SimTest {};

TEST_F(GdpWmmaKernelTest, MatchesTheModelBitForBitAndFloat64Closely) {
  const struct {
    int M, K, N;
  } shapes[] = {
      {100, 64, 64},  // two row tiles, the second only partly in range
      {64, 64, 12},   // one column tile, 12 columns in range
      {64, 40, 64},   // a second K step with 8 of its 32 in range
      {1, 1, 1},      // one block, one written element
      {130, 97, 70},  // partial tiles in every direction, four K steps
      {17, 16, 200},  // four column tiles, half a K step
  };
  for (const auto& s : shapes) {
    SCOPED_TRACE(testing::Message() << "M=" << s.M << " K=" << s.K
                                    << " N=" << s.N);
    const Problem p(s.M, s.K, s.N, 100 + s.M + 7 * s.K + 13 * s.N);
    const auto got = RunKernel(p);
    ExpectSameHalves(got, RunModel(p));
    const auto exact = reference::GdpWmmaFloat64(
        p.x.data(), p.w1.data(), p.b1.data(), p.w2.data(), p.b2.data(),
        p.row_scale.data(), p.M, p.K, p.N);
    for (size_t i = 0; i < got.size(); ++i) {
      // The half rounding of the result (at most 2^-11 relative) dominates;
      // the single-precision sums and element steps stay within as much again.
      ASSERT_NEAR(__half2float(got[i]), exact[i],
                  std::abs(exact[i]) * 0x1p-10 + 1e-5)
          << "element " << i;
    }
  }
}

TEST_F(GdpWmmaKernelTest, ResultDoesNotDependOnTheFiberOrder) {
  // Random fiber orders let a warp run ahead wherever a barrier is missing.
  const Problem p(70, 72, 80, 5);
  const auto want = RunModel(p);
  for (uint64_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    sim::SetScheduleSeed(seed);
    ExpectSameHalves(RunKernel(p), want);
  }
  sim::SetScheduleSeed(0);
}

TEST_F(GdpWmmaKernelTest, ZeroKReadsNeitherXNorTheWeights) {
  // Null x, w1 and w2: any read of them faults.
  const Problem p(70, 0, 20, 9);
  Pointers in(p);
  in.x = in.w1 = in.w2 = nullptr;
  std::vector<__half> out(static_cast<size_t>(p.M) * p.N);
  ASSERT_EQ(Launch(in, out.data(), p.M, p.K, p.N), cudaSuccess);
  // v = b1 and g = b2 exactly: half(RN(RN(b1 * row_scale) * s)).
  for (int m = 0; m < p.M; ++m) {
    for (int n = 0; n < p.N; ++n) {
      const float s = 1.0f / (sim::DeviceExp2(__half2float(p.b2[n]) *
                                              reference::kMinusLog2E) +
                              1.0f);
      const float u = __half2float(p.b1[n]) * __half2float(p.row_scale[m]);
      ASSERT_EQ(Bits(out[m * p.N + n]), Bits(__float2half_rn(u * s)))
          << m << "," << n;
    }
  }
}

TEST_F(GdpWmmaKernelTest, SaturatedAndNeutralGates) {
  // Zero w2: the gate is b2 exactly.
  const struct {
    const char* name;
    float b2;
    float s;  // the sigmoid the kernel must reach exactly
  } gates[] = {
      {"b2 = 0: 1 / (1 + 2^0)", 0.0f, 0.5f},
      {"b2 = +30: 1 + 2^-43.3 rounds to 1", 30.0f, 1.0f},
      {"b2 = -100: 2^144.3 overflows, 1 / inf", -100.0f, 0.0f},
  };
  for (const auto& gate : gates) {
    SCOPED_TRACE(gate.name);
    Problem p(40, 50, 30, 17);
    std::fill(p.w2.begin(), p.w2.end(), __float2half_rn(0.0f));
    std::fill(p.b2.begin(), p.b2.end(), __float2half_rn(gate.b2));
    const auto got = RunKernel(p);
    const auto sums = reference::GdpWmmaSums(p.x.data(), p.w1.data(), p.M,
                                             p.K, p.N);
    for (int m = 0; m < p.M; ++m) {
      for (int n = 0; n < p.N; ++n) {
        const float v = sums[m * p.N + n] + __half2float(p.b1[n]);
        const float u = v * __half2float(p.row_scale[m]);
        const __half want = __float2half_rn(u * gate.s);
        ASSERT_EQ(Bits(got[m * p.N + n]), Bits(want)) << m << "," << n;
      }
    }
  }
}

TEST_F(GdpWmmaKernelTest, NonFiniteAndOutOfRangeValues) {
  Problem p(20, 24, 8, 23);
  std::fill(p.w2.begin(), p.w2.end(), __float2half_rn(0.0f));
  // Column 0: an infinite value under a gate of -100 -> inf * 0 = NaN.
  p.b1[0] = __float2half_rn(kInf);
  p.b2[0] = __float2half_rn(-100.0f);
  // Columns 1 and 2: finite values beyond the half range under an open gate.
  p.b1[1] = __float2half_rn(60000.0f);
  p.b1[2] = __float2half_rn(-60000.0f);
  p.b2[1] = p.b2[2] = __float2half_rn(30.0f);
  for (auto& r : p.row_scale) r = __float2half_rn(1.5f);
  // Row 3: a NaN in x reaches every element of the row.
  p.x[3 * p.K + 5] = __float2half_rn(std::nanf(""));

  const auto got = RunKernel(p);
  ExpectSameHalves(got, RunModel(p));
  for (int m = 0; m < p.M; ++m) {
    SCOPED_TRACE(m);
    EXPECT_TRUE(__hisnan(got[m * p.N + 0]));
    if (m == 3) {
      for (int n = 0; n < p.N; ++n) EXPECT_TRUE(__hisnan(got[m * p.N + n]));
      continue;
    }
    EXPECT_EQ(__half2float(got[m * p.N + 1]), kInf);
    EXPECT_EQ(__half2float(got[m * p.N + 2]), -kInf);
  }
}

TEST_F(GdpWmmaKernelTest, ReadsAndWritesNothingBeyondTheOperands) {
  // Each operand sits at the start of a larger buffer whose tail is +inf; out
  // has a tail of sentinels. Under AddressSanitizer the exact-size buffers of
  // the other tests catch the same faults as reads of unowned memory.
  const Problem p(70, 40, 12, 31);
  const __half inf = __float2half_rn(kInf);
  const __half sentinel = __float2half_rn(7.0f);
  auto padded = [&](const std::vector<__half>& v) {
    std::vector<__half> r(v);
    r.resize(v.size() + 4096, inf);
    return r;
  };
  const auto x = padded(p.x), w1 = padded(p.w1), b1 = padded(p.b1),
             w2 = padded(p.w2), b2 = padded(p.b2), rs = padded(p.row_scale);
  Pointers in(p);
  in.x = x.data();
  in.w1 = w1.data();
  in.b1 = b1.data();
  in.w2 = w2.data();
  in.b2 = b2.data();
  in.row_scale = rs.data();
  const size_t size = static_cast<size_t>(p.M) * p.N;
  std::vector<__half> out(size + 4096, sentinel);
  ASSERT_EQ(Launch(in, out.data(), p.M, p.K, p.N), cudaSuccess);

  std::vector<__half> written(out.begin(), out.begin() + size);
  ExpectSameHalves(written, RunModel(p));
  for (size_t i = size; i < out.size(); ++i) {
    ASSERT_EQ(Bits(out[i]), Bits(sentinel)) << "written past out at " << i;
  }
}

}  // namespace
}  // namespace volta::test
