// VoltaLayerNorm as an XLA host sees it: frame decoding, metadata, status
// conversion, and the outcomes and launch configurations of LayerNormImpl.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/driver.h"
#include "tests/ffi/call_frame.h"
#include "tests/support/halves.h"
#include "tests/support/sim_fixture.h"
#include "volta_ops/layer_norm.h"

namespace volta::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto F16 = XLA_FFI_DataType_F16;
constexpr auto F32 = XLA_FFI_DataType_F32;

// Buffers for a valid call on x [M, C]; the data only matters where a test
// runs the kernel.
struct LayerNormCall {
  // Sizes are multiplied in int64 before the cast. Gamma of ones and beta of zeros make the output
  // the plain normalised row.
  LayerNormCall(int64_t m, int64_t c)
      : M(m), C(c),
        x(static_cast<size_t>(m * c)),
        gamma(static_cast<size_t>(c), 1.0f),
        beta(static_cast<size_t>(c), 0.0f),
        out(static_cast<size_t>(m * c)) {}

  // A frame with the binding's operands; `customize` may add or change
  // anything before the attribute, which comes last.
  void Fill(CallFrame& f) {
    // Leaves out the eps attribute, so a test can append its own attributes or frame changes
    // before it.
    f.Arg(F16, x.data(), {M, C})
        .Arg(F32, gamma.data(), {C})
        .Arg(F32, beta.data(), {C})
        .Ret(F16, out.data(), {M, C});
  }

  Outcome Run(float eps = 1e-5f) {
    CallFrame f;
    Fill(f);
    f.Attr("eps", eps);
    return f.Call(VoltaLayerNorm);
  }

  int64_t M, C;
  std::vector<__half> x;
  std::vector<float> gamma, beta;
  std::vector<__half> out;
};

class LayerNormHandlerTest : public SimTest {};

// Fills in the metadata without launching.
TEST_F(LayerNormHandlerTest, MetadataReportsApiAndTraitWithoutRunning) {
  LayerNormCall call(4, 8);
  CallFrame f;
  call.Fill(f);
  f.Attr("eps", 1e-5f);
  const Metadata m = f.QueryMetadata(VoltaLayerNorm);
  EXPECT_TRUE(m.returned_null);
  EXPECT_EQ(m.api_major, 0);
  EXPECT_EQ(m.api_minor, 1);
  EXPECT_EQ(m.traits, 1u);
  EXPECT_EQ(sim::Launches(), 0);
}

// Each case breaks the binding in one way: x F16 [M, C], gamma and beta F32, out F16, and one F32
// eps. Every case is refused with a message, nothing launches, and no host error object is left
// alive.
TEST_F(LayerNormHandlerTest, FramesThatDoNotMatchTheBindingAreRefused) {
  std::vector<float> f32(16);
  std::vector<__half> f16(16);
  struct Case {
    const char* name;
    std::function<void(CallFrame&)> build;
  };
  const std::vector<Case> cases = {
      {"no attribute", [&](CallFrame& f) {
         f.Arg(F16, f16.data(), {2, 8}).Arg(F32, f32.data(), {8})
             .Arg(F32, f32.data(), {8}).Ret(F16, f16.data(), {2, 8});
       }},
      {"two attributes", [&](CallFrame& f) {
         f.Arg(F16, f16.data(), {2, 8}).Arg(F32, f32.data(), {8})
             .Arg(F32, f32.data(), {8}).Ret(F16, f16.data(), {2, 8})
             .Attr("eps", 1e-5f).Attr("zeta", 1.0f);
       }},
      {"two arguments", [&](CallFrame& f) {
         f.Arg(F16, f16.data(), {2, 8}).Arg(F32, f32.data(), {8})
             .Ret(F16, f16.data(), {2, 8}).Attr("eps", 1e-5f);
       }},
      {"four arguments", [&](CallFrame& f) {
         f.Arg(F16, f16.data(), {2, 8}).Arg(F32, f32.data(), {8})
             .Arg(F32, f32.data(), {8}).Arg(F32, f32.data(), {8})
             .Ret(F16, f16.data(), {2, 8}).Attr("eps", 1e-5f);
       }},
      {"no result", [&](CallFrame& f) {
         f.Arg(F16, f16.data(), {2, 8}).Arg(F32, f32.data(), {8})
             .Arg(F32, f32.data(), {8}).Attr("eps", 1e-5f);
       }},
      {"two results", [&](CallFrame& f) {
         f.Arg(F16, f16.data(), {2, 8}).Arg(F32, f32.data(), {8})
             .Arg(F32, f32.data(), {8}).Ret(F16, f16.data(), {2, 8})
             .Ret(F16, f16.data(), {2, 8}).Attr("eps", 1e-5f);
       }},
      {"x as F32", [&](CallFrame& f) {
         f.Arg(F32, f32.data(), {2, 8}).Arg(F32, f32.data(), {8})
             .Arg(F32, f32.data(), {8}).Ret(F16, f16.data(), {2, 8})
             .Attr("eps", 1e-5f);
       }},
      {"gamma as F16", [&](CallFrame& f) {
         f.Arg(F16, f16.data(), {2, 8}).Arg(F16, f16.data(), {8})
             .Arg(F32, f32.data(), {8}).Ret(F16, f16.data(), {2, 8})
             .Attr("eps", 1e-5f);
       }},
      {"out as F32", [&](CallFrame& f) {
         f.Arg(F16, f16.data(), {2, 8}).Arg(F32, f32.data(), {8})
             .Arg(F32, f32.data(), {8}).Ret(F32, f32.data(), {2, 8})
             .Attr("eps", 1e-5f);
       }},
      {"eps as S64", [&](CallFrame& f) {
         f.Arg(F16, f16.data(), {2, 8}).Arg(F32, f32.data(), {8})
             .Arg(F32, f32.data(), {8}).Ret(F16, f16.data(), {2, 8})
             .Attr("eps", int64_t{1});
       }},
      {"eps as F64", [&](CallFrame& f) {
         f.Arg(F16, f16.data(), {2, 8}).Arg(F32, f32.data(), {8})
             .Arg(F32, f32.data(), {8}).Ret(F16, f16.data(), {2, 8})
             .Attr("eps", 1e-5);
       }},
      {"eps under another name", [&](CallFrame& f) {
         f.Arg(F16, f16.data(), {2, 8}).Arg(F32, f32.data(), {8})
             .Arg(F32, f32.data(), {8}).Ret(F16, f16.data(), {2, 8})
             .Attr("epsilon", 1e-5f);
       }},
      {"prepare stage", [&](CallFrame& f) {
         // A frame for the prepare stage is refused like a malformed one.
         f.Arg(F16, f16.data(), {2, 8}).Arg(F32, f32.data(), {8})
             .Arg(F32, f32.data(), {8}).Ret(F16, f16.data(), {2, 8})
             .Attr("eps", 1e-5f).Stage(XLA_FFI_ExecutionStage_PREPARE);
       }},
      {"frame of another size", [&](CallFrame& f) {
         // A frame whose struct size differs from the one the handler expects.
         f.Arg(F16, f16.data(), {2, 8}).Arg(F32, f32.data(), {8})
             .Arg(F32, f32.data(), {8}).Ret(F16, f16.data(), {2, 8})
             .Attr("eps", 1e-5f).StructSize(160);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallFrame f;
    c.build(f);
    const Outcome o = f.Call(VoltaLayerNorm);
    EXPECT_EQ(o.status, 3);
    EXPECT_FALSE(o.message.empty());
  }
  EXPECT_EQ(sim::Launches(), 0);
  EXPECT_EQ(LiveHostErrors(), 0);
}

// The stream lookup's failure text reaches the host, and the kernel is not launched.
TEST_F(LayerNormHandlerTest, StreamTheHostCannotGiveIsRefusedWithItsText) {
  LayerNormCall call(2, 8);
  CallFrame f;
  call.Fill(f);
  f.Attr("eps", 1e-5f).StreamFails("no stream for this context");
  const Outcome o = f.Call(VoltaLayerNorm);
  EXPECT_EQ(o.status, 3);
  EXPECT_THAT(o.message, HasSubstr("no stream for this context"));
  EXPECT_EQ(sim::Launches(), 0);
}

TEST_F(LayerNormHandlerTest, RankOtherThanTwoIsRefusedBeforeAnyRuntimeCall) {
  std::vector<__half> data(64);
  std::vector<float> f32(64);
  for (const std::vector<int64_t>& dims :
       {std::vector<int64_t>{}, {8}, {2, 4, 8}}) {
    CallFrame f;
    f.Arg(F16, data.data(), dims).Arg(F32, f32.data(), {8})
        .Arg(F32, f32.data(), {8}).Ret(F16, data.data(), {2, 8})
        .Attr("eps", 1e-5f);
    const Outcome o = f.Call(VoltaLayerNorm);
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.message, "x must be [M,C]");
  }
  EXPECT_EQ(sim::Launches(), 0);
}

// Values outside int are refused instead of narrowed. Narrowing would turn 2^32 + 4 columns into 4
// and -2^31 - 1 rows into 2147483647, while 2^31 rows or 2^32 columns would not fit at all.
TEST_F(LayerNormHandlerTest, SizesBeyondIntAreRefusedNotNarrowed) {
  std::vector<__half> data(8);
  std::vector<float> f32(8);
  for (const std::vector<int64_t>& dims :
       {std::vector<int64_t>{int64_t{1} << 31, 1}, {1, int64_t{1} << 32},
        {(int64_t{1} << 32) + 4, 2}, {(int64_t{-1} << 31) - 1, 1}}) {
    CallFrame f;
    f.Arg(F16, data.data(), dims).Arg(F32, f32.data(), {8})
        .Arg(F32, f32.data(), {8}).Ret(F16, data.data(), {2, 4})
        .Attr("eps", 1e-5f);
    const Outcome o = f.Call(VoltaLayerNorm);
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.message, "x must be [M,C] with M and C below 2^31");
  }
  EXPECT_EQ(sim::Launches(), 0);
}

// ceil(M / 4) blocks of 128 threads, capped at 65535, with no shared memory. M = 5 gives 2 blocks;
// 65535 * 4 = 262140, so 262137 and 262140 fill the grid exactly, and 262141 would need 65536
// blocks. The name is the mangled volta_layer_norm_kernel(const __half*, const float*, const
// float*, __half*, int, int, float).
TEST_F(LayerNormHandlerTest, GridIsFourRowsPerBlockCappedAt65535) {
  sim::SetDryRun(true);
  const struct {
    int64_t M;
    unsigned blocks;
  } cases[] = {{1, 1}, {4, 1}, {5, 2}, {262137, 65535}, {262140, 65535},
               {262141, 65535}, {1000000, 65535}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.M);
    LayerNormCall call(c.M, 3);
    ASSERT_EQ(call.Run().status, 0);
    const auto launch = sim::LastLaunch();
    ASSERT_TRUE(launch.has_value());
    EXPECT_EQ(launch->device_name,
              "_Z23volta_layer_norm_kernelPK6__halfPKfS3_PS_iif");
    EXPECT_EQ(launch->grid.x, c.blocks);
    EXPECT_EQ(launch->grid.y, 1u);
    EXPECT_EQ(launch->grid.z, 1u);
    EXPECT_EQ(launch->block.x, 128u);
    EXPECT_EQ(launch->block.y, 1u);
    EXPECT_EQ(launch->shared_bytes, 0u);
  }
}

TEST_F(LayerNormHandlerTest, RowsBeyondTheCappedGridAreNormalisedToo) {
  // 262141 rows: 65535 blocks of four warps, and the last row is taken by
  // warp 0 of block 0 on its second trip.
  LayerNormCall call(262141, 2);
  for (int64_t r = 0; r < call.M; ++r) {
    call.x[2 * r] = __float2half_rn(static_cast<float>(r % 7));
    call.x[2 * r + 1] = __float2half_rn(static_cast<float>(r % 7) + 1.0f);
  }
  // With eps 0, a row {a, a + 1} has mean a + 0.5, deviations of ±0.5 and variance 0.25. Dividing
  // by the standard deviation of 0.5 gives -1 and +1, and gamma 1 with beta 0 leaves them
  // unchanged.
  ASSERT_EQ(call.Run(0.0f).status, 0);
  // Each row is {a, a + 1}: normalised to {-1, +1} exactly.
  for (int64_t r : {int64_t{0}, int64_t{131071}, int64_t{262139},
                    int64_t{262140}}) {
    EXPECT_EQ(__half2float(call.out[2 * r]), -1.0f) << r;
    EXPECT_EQ(__half2float(call.out[2 * r + 1]), 1.0f) << r;
  }
}

TEST_F(LayerNormHandlerTest, LaunchRunsOnTheCallsStream) {
  sim::SetDryRun(true);
  LayerNormCall call(4, 4);
  int stream_tag;
  CallFrame f;
  call.Fill(f);
  // The stream handle is just the address of a local; the test checks that the launch uses exactly
  // what the frame supplied.
  f.Attr("eps", 1e-5f).Stream(&stream_tag);
  ASSERT_EQ(f.Call(VoltaLayerNorm).status, 0);
  EXPECT_EQ(sim::LastLaunch()->stream, static_cast<void*>(&stream_tag));
}

// Zero or negative M reaches the launch and fails there with an invalid configuration, with the
// status used for launch failures. Nothing is recorded as launched, and no host error is left
// alive.
TEST_F(LayerNormHandlerTest, ZeroOrNegativeRowsIsALaunchFailure) {
  std::vector<__half> x(8), out(8);
  std::vector<float> gamma(8), beta(8);
  for (int64_t m : {0, -1, -5}) {
    CallFrame f;
    f.Arg(F16, x.data(), {m, 8}).Arg(F32, gamma.data(), {8})
        .Arg(F32, beta.data(), {8}).Ret(F16, out.data(), {1, 8})
        .Attr("eps", 1e-5f);
    const Outcome o = f.Call(VoltaLayerNorm);
    EXPECT_EQ(o.status, 13) << m;
    EXPECT_EQ(o.message, "volta_gdp launch: invalid configuration argument");
  }
  EXPECT_EQ(sim::Launches(), 0);
  EXPECT_EQ(LiveHostErrors(), 0);
}

TEST_F(LayerNormHandlerTest, ZeroColumnsLaunchesAndWritesNothing) {
  // With five rows of zero columns the kernel still launches once, but it writes nothing: the 7.0
  // sentinels standing in for out are untouched.
  LayerNormCall call(5, 0);
  std::vector<__half> sentinel(4, __float2half_rn(7.0f));
  CallFrame f;
  f.Arg(F16, call.x.data(), {5, 0}).Arg(F32, call.gamma.data(), {0})
      .Arg(F32, call.beta.data(), {0}).Ret(F16, sentinel.data(), {4})
      .Attr("eps", 1e-5f);
  EXPECT_EQ(f.Call(VoltaLayerNorm).status, 0);
  EXPECT_EQ(sim::Launches(), 1);
  for (__half h : sentinel) EXPECT_EQ(__half2float(h), 7.0f);
}

// gamma [2, 2, 2], a scalar beta and a flat out are all accepted; only x's shape is checked.
TEST_F(LayerNormHandlerTest, ShapesOfGammaBetaAndOutAreNotChecked) {
  sim::SetDryRun(true);
  std::vector<__half> x(32), out(64);
  std::vector<float> gamma(8), beta(8);
  CallFrame f;
  f.Arg(F16, x.data(), {4, 8}).Arg(F32, gamma.data(), {2, 2, 2})
      .Arg(F32, beta.data(), {}).Ret(F16, out.data(), {64})
      .Attr("eps", 1e-5f);
  EXPECT_EQ(f.Call(VoltaLayerNorm).status, 0);
}

TEST_F(LayerNormHandlerTest, DeviceWithoutSm70CodeGetsNoKernelImage) {
  // A compute capability 8.0 device has no kernel image to run, and the launch fails with the
  // runtime's message under the library's prefix.
  UseDevices({Device(8, 0)});
  LayerNormCall call(4, 8);
  const Outcome o = call.Run();
  EXPECT_EQ(o.status, 13);
  EXPECT_EQ(o.message,
            "volta_gdp launch: no kernel image is available for execution on "
            "the device");
}

TEST_F(LayerNormHandlerTest, RunsOnEveryDeviceThatTakesSm70Code) {
  // Capabilities 7.0, 7.2 and 7.5 all run the kernel.
  for (auto [major, minor] : {std::pair{7, 0}, {7, 2}, {7, 5}}) {
    UseDevices({Device(major, minor)});
    LayerNormCall call(4, 8);
    EXPECT_EQ(call.Run().status, 0) << major << "." << minor;
  }
}

// A thousand successful calls interleaved with a thousand failing empty-M calls leave no launch
// configuration pending and no last error set.
TEST_F(LayerNormHandlerTest, ManyCallsLeaveNoConfigurationOrErrorPending) {
  sim::SetDryRun(true);
  LayerNormCall ok(8, 8);
  LayerNormCall empty(0, 8);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(ok.Run().status, 0);
    ASSERT_EQ(empty.Run().status, 13);
  }
  EXPECT_EQ(sim::PendingConfigurations("libvolta_ops"), 0);
  EXPECT_EQ(sim::PeekLastError("libvolta_ops"), cudaSuccess);
}

}  // namespace
}  // namespace volta::test
