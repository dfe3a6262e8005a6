// The twelve volta_wmma_kernel instances launched directly on the CPU device,
// against the host model that takes the kernel's steps (bit for bit: the
// model uses the CPU device's exp2 and tensor-core step order) and against
// float64 softmax attention (within the error of half-precision weights and
// outputs).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/launch.h"
#include "sim/driver.h"
#include "sim/executor.h"
#include "tests/reference/attention_reference.h"
#include "tests/support/expect_halves.h"
#include "tests/support/halves.h"
#include "tests/support/sim_fixture.h"
#include "volta_wmma/volta_wmma_kernel.h"

namespace volta::test {
namespace {

using Kernel = void (*)(const __half*, const __half*, const __half*,
                        const __half*, const unsigned char*, __half*, int, int,
                        int, int, int, float);

struct Instance {
  int D, BQ, BK;
  Kernel kernel;
};

const Instance kInstances[] = {
#define VOLTA_WMMA_TEST_INSTANCE(D, BQ, BK) {D, BQ, BK, &volta_wmma_kernel<D, BQ, BK>},
    VOLTA_WMMA_INSTANCES(VOLTA_WMMA_TEST_INSTANCE)
#undef VOLTA_WMMA_TEST_INSTANCE
};

void PrintTo(const Instance& in, std::ostream* os) {
  *os << "<" << in.D << ", " << in.BQ << ", " << in.BK << ">";
}

// The dynamic shared memory each instance is launched with.
int SharedBytes(const Instance& in) {
  return 4 * in.BQ * in.D + 4 * in.BK * in.D + 6 * in.BQ * in.BK + 40 * in.BQ;
}

struct Problem {
  int N, H, S, Sk, Dr;
  float scale;
  // Exact sizes, so that AddressSanitizer sees any access outside them.
  std::vector<__half> q, k, v, bias;
  std::vector<unsigned char> mask;

  Problem(int n, int h, int s, int sk, int dr, uint32_t seed)
      : N(n), H(h), S(s), Sk(sk), Dr(dr),
        scale(1.0f / std::sqrt(static_cast<float>(dr))),
        q(RandomHalves(static_cast<size_t>(n) * h * s * dr, seed)),
        k(RandomHalves(static_cast<size_t>(n) * h * sk * dr, seed + 1)),
        v(RandomHalves(static_cast<size_t>(n) * h * sk * dr, seed + 2)),
        bias(RandomHalves(static_cast<size_t>(h) * s * sk, seed + 3, -1, 1)),
        mask(static_cast<size_t>(n) * sk) {
    // About one key in five masked.
    const auto r = RandomFloats(mask.size(), seed + 4, 0, 5);
    for (size_t i = 0; i < mask.size(); ++i) mask[i] = r[i] < 1 ? 0 : 1;
  }

  size_t OutSize() const { return static_cast<size_t>(N) * H * S * Dr; }
  reference::AttentionInputs Inputs() const {
    return {q.data(), k.data(), v.data(), bias.data(), mask.data(),
            N,        H,        S,        Sk,          Dr,          scale};
  }
};

class AttentionKernelTest : public SimTest,
                            public ::testing::WithParamInterface<Instance> {
 protected:
  void SetUp() override {
    // A 7.5 device with room for every instance (the largest needs 78848
    // bytes, beyond a real 7.5 device's 64 KiB).
    sim::DeviceConfig device = Device(7, 5);
    device.max_shared_per_block_optin = 96 * 1024;
    UseDevices({device});
  }

  const Instance& instance() const { return GetParam(); }
  int D() const { return GetParam().D; }
  int BQ() const { return GetParam().BQ; }
  int BK() const { return GetParam().BK; }

  // Launches the instance with the entry's grid plus `extra_tiles` query
  // tiles past S; `out` may be longer than the output.
  void Launch(const Problem& p, std::vector<__half>& out,
              unsigned extra_tiles = 0) {
    const Instance& in = instance();
    const int bytes = SharedBytes(in);
    if (bytes > 48 * 1024) {
      ASSERT_EQ(cudaFuncSetAttribute(reinterpret_cast<const void*>(in.kernel),
                                     cudaFuncAttributeMaxDynamicSharedMemorySize,
                                     bytes),
                cudaSuccess);
    }
    const dim3 grid((p.S + in.BQ - 1) / in.BQ + extra_tiles, p.H, p.N);
    PushAndLaunch(in.kernel, grid, dim3(2 * in.BQ), bytes, nullptr,
                  p.q.data(), p.k.data(), p.v.data(), p.bias.data(),
                  p.mask.data(), out.data(), p.N, p.H, p.S, p.Sk, p.Dr,
                  p.scale);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    ASSERT_EQ(sim::TakeDeviceFault(), "");
  }

  std::vector<__half> Run(const Problem& p) {
    std::vector<__half> out(p.OutSize(), FromBits(0x7e00));
    Launch(p, out);
    return out;
  }

  std::vector<__half> Model(const Problem& p) const {
    std::vector<__half> out(p.OutSize(), FromBits(0x7e00));
    reference::Attention(D(), BK(), p.Inputs(), out.data());
    return out;
  }

  // Bit for bit against the model, and within the error of half-precision
  // weights and outputs of float64 attention: 2^-10 of the largest |v| plus
  // 2^-10 relative (twice the bound of the two roundings).
  void ExpectMatches(const Problem& p, const std::vector<__half>& got) const {
    ExpectSameHalves(got, Model(p));
    const auto exact = reference::AttentionFloat64(BK(), p.Inputs());
    double v_max = 0;
    for (__half h : p.v) v_max = std::max(v_max, std::fabs(double(__half2float(h))));
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_NEAR(__half2float(got[i]), exact[i],
                  std::ldexp(v_max + std::fabs(exact[i]), -10))
          << "element " << i;
    }
  }

  // Head sizes the instance serves: D, and 8 on the D = 16 instances.
  std::vector<int> HeadSizes() const {
    return D() == 16 ? std::vector<int>{16, 8} : std::vector<int>{D()};
  }
};

TEST_P(AttentionKernelTest, PartialQueryTileAndSeveralKeyBlocks) {
  // S leaves a partial last query tile, Sk a partial last key block after
  // two prefetched ones.
  for (int dr : HeadSizes()) {
    SCOPED_TRACE(testing::Message() << "Dr " << dr);
    const Problem p(2, 2, BQ() + 5, 2 * BK() + 7, dr, 100 + dr);
    ExpectMatches(p, Run(p));
  }
}

TEST_P(AttentionKernelTest, KeyLengthsAroundOneBlock) {
  for (int sk : {1, BK() - 1, BK(), BK() + 1}) {
    SCOPED_TRACE(testing::Message() << "Sk " << sk);
    const Problem p(1, 2, 19, sk, D(), 200 + sk);
    ExpectMatches(p, Run(p));
  }
}

TEST_P(AttentionKernelTest, NoKeysGivesPositiveZeroRows) {
  for (int dr : HeadSizes()) {
    const Problem p(2, 1, BQ() + 3, 0, dr, 7);
    for (__half h : Run(p)) ASSERT_EQ(Bits(h), 0u);
  }
}

// The D = 16 instances, which also serve head size 8.
using HeadSize8Test = AttentionKernelTest;

TEST_P(HeadSize8Test, EqualsZeroPaddedHeadSize16) {
  const Problem p8(1, 2, BQ() + 9, BK() + 5, 8, 31);
  Problem p16(1, 2, BQ() + 9, BK() + 5, 16, 31);
  p16.scale = p8.scale;
  p16.bias = p8.bias;
  p16.mask = p8.mask;
  for (auto [narrow, wide] : {std::pair{&p8.q, &p16.q}, std::pair{&p8.k, &p16.k},
                              std::pair{&p8.v, &p16.v}}) {
    for (size_t row = 0; row < narrow->size() / 8; ++row) {
      for (int d = 0; d < 16; ++d) {
        (*wide)[row * 16 + d] = d < 8 ? (*narrow)[row * 8 + d] : FromBits(0);
      }
    }
  }
  const auto got8 = Run(p8);
  const auto got16 = Run(p16);
  for (size_t row = 0; row < got8.size() / 8; ++row) {
    for (int d = 0; d < 16; ++d) {
      if (d < 8) {
        ASSERT_EQ(Bits(got8[row * 8 + d]), Bits(got16[row * 16 + d])) << row;
      } else {
        ASSERT_EQ(Bits(got16[row * 16 + d]), 0u) << row;
      }
    }
  }
}

TEST_P(AttentionKernelTest, AllMaskedRowsAverageOverWholeKeyBlocks) {
  // Every key scores -10000, so each weight is 1; the out-of-range keys of
  // the last block count in the denominator with zero value rows.
  for (int sk : {BK(), BK() + 3}) {
    SCOPED_TRACE(testing::Message() << "Sk " << sk);
    Problem p(1, 2, 5, sk, D(), 40);
    std::fill(p.mask.begin(), p.mask.end(), 0);
    const auto got = Run(p);
    ExpectMatches(p, got);
    const int keys = (sk + BK() - 1) / BK() * BK();
    for (int h = 0; h < p.H; ++h) {
      for (int d = 0; d < D(); ++d) {
        double sum = 0;
        for (int j = 0; j < sk; ++j) sum += __half2float(p.v[(h * sk + j) * D() + d]);
        for (int i = 0; i < p.S; ++i) {
          EXPECT_NEAR(__half2float(got[(h * p.S + i) * D() + d]), sum / keys,
                      std::ldexp(2.0, -10));
        }
      }
    }
  }
}

TEST_P(AttentionKernelTest, EveryNonZeroMaskByteKeepsItsKey) {
  Problem ones(2, 1, 9, BK() + 9, D(), 50);
  ones.mask[0] = ones.mask[1] = 1;
  Problem bytes = ones;
  for (size_t i = 0; i < bytes.mask.size(); ++i) {
    if (bytes.mask[i] != 0) bytes.mask[i] = static_cast<unsigned char>(1 + i % 255);
  }
  bytes.mask[0] = 255;
  ExpectSameHalves(Run(bytes), Run(ones));
}

TEST_P(AttentionKernelTest, Scales) {
  // 0: the scores are the bias alone, whatever q holds. Large: unmasked
  // scores fall far below the fixed masked score, so masked keys dominate.
  Problem p(1, 2, 21, BK() + 11, D(), 60);
  p.scale = 0.0f;
  const auto at_zero = Run(p);
  ExpectMatches(p, at_zero);
  for (__half& h : p.q) h = __float2half_rn(-3.0f * __half2float(h));
  ExpectSameHalves(Run(p), at_zero);

  for (float scale : {-400.0f, 4000.0f}) {
    SCOPED_TRACE(testing::Message() << "scale " << scale);
    p.scale = scale;
    const auto got = Run(p);
    ExpectSameHalves(got, Model(p));
  }
}

TEST_P(AttentionKernelTest, SubnormalWeightsAndNaNs) {
  // With scale 0 the base-2 scores are bias * log2 e.
  Problem p(1, 1, 6, BK() + 4, D(), 70);
  p.scale = 0.0f;
  std::fill(p.mask.begin(), p.mask.end(), 1);
  const int sk = p.Sk;
  auto bias = [&](int i, int j) -> __half& { return p.bias[i * sk + j]; };
  // Row 0: base-2 scores 0 and about -140, -145, -149, -160: weights below
  // 2^-126 (subnormal) and below 2^-150 (zero).
  for (int j = 0; j < sk; ++j) bias(0, j) = __float2half_rn(-110.0f);
  bias(0, 0) = __float2half_rn(0.0f);
  bias(0, BK() + 1) = __float2half_rn(-97.0f);
  bias(0, 3) = __float2half_rn(-100.5f);
  bias(0, 5) = __float2half_rn(-103.25f);
  // Row 1: a NaN bias element on an unmasked key makes the row NaN. Row 2:
  // the same on a masked key is never read. Row 3: a NaN query element makes
  // every score of the row NaN.
  bias(1, 2) = FromBits(0x7e00);
  bias(2, BK() + 2) = FromBits(0x7e00);
  p.mask[BK() + 2] = 0;
  p.q[3 * D()] = FromBits(0x7e00);
  const auto got = Run(p);
  ExpectSameHalves(got, Model(p));
  for (int d = 0; d < D(); ++d) {
    EXPECT_FALSE(__hisnan(got[0 * D() + d]));
    EXPECT_TRUE(__hisnan(got[1 * D() + d]));
    EXPECT_FALSE(__hisnan(got[2 * D() + d]));
    EXPECT_TRUE(__hisnan(got[3 * D() + d]));
    EXPECT_FALSE(__hisnan(got[4 * D() + d]));
  }
}

TEST_P(AttentionKernelTest, SameBitsUnderAnyFiberOrder) {
  const Problem p(1, 2, BQ() + 3, 2 * BK() + 1, D(), 80);
  const auto first = Run(p);
  for (uint64_t seed : {1u, 2u, 3u}) {
    sim::SetScheduleSeed(seed);
    ExpectSameHalves(Run(p), first);
  }
  sim::SetScheduleSeed(0);
}

TEST_P(AttentionKernelTest, WritesOnlyItsOutputRows) {
  // A query tile past S (which the entry never launches) ends at once; the
  // others write the rows below S and nothing beyond.
  for (int dr : HeadSizes()) {
    const Problem p(1, 2, 7, BK() + 2, dr, 90);
    std::vector<__half> out(p.OutSize() + 40, __float2half_rn(9.0f));
    Launch(p, out, /*extra_tiles=*/1);
    for (size_t i = p.OutSize(); i < out.size(); ++i) {
      ASSERT_EQ(__half2float(out[i]), 9.0f) << i;
    }
    out.resize(p.OutSize());
    ExpectSameHalves(out, Model(p));
  }
}

std::string InstanceName(const ::testing::TestParamInfo<Instance>& info) {
  return "D" + std::to_string(info.param.D) + "_BQ" +
         std::to_string(info.param.BQ) + "_BK" + std::to_string(info.param.BK);
}

INSTANTIATE_TEST_SUITE_P(Instances, AttentionKernelTest,
                         ::testing::ValuesIn(kInstances), InstanceName);
std::vector<Instance> HeadSize16Instances() {
  std::vector<Instance> d16;
  for (const Instance& in : kInstances) {
    if (in.D == 16) d16.push_back(in);
  }
  return d16;
}

INSTANTIATE_TEST_SUITE_P(Instances, HeadSize8Test,
                         ::testing::ValuesIn(HeadSize16Instances()),
                         InstanceName);

}  // namespace
}  // namespace volta::test
