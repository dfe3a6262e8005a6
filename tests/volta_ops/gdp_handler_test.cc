// VoltaGdp: x's rank, the device's compute capability, N, and the launch
// attempt that names no kernel.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/driver.h"
#include "tests/ffi/call_frame.h"
#include "tests/support/halves.h"
#include "tests/support/sim_fixture.h"
#include "volta_ops/gdp.h"
#include "volta_ops/layer_norm.h"

namespace volta::test {
namespace {

constexpr auto F16 = XLA_FFI_DataType_F16;
// The text that every call passing all of the handler's checks ends in: no kernel is registered
// with the simulator, so the launch fails here, and reaching this message shows that the checks
// before it let the call through.
constexpr char kNoKernel[] = "volta_gdp launch: invalid device function";

// Builds the refusal for a device whose capability is given as 10 * major + minor, so 7.2 reads
// sm_72; a capability that could not be read shows as sm_0.
std::string CapabilityMessage(int number) {
  return "VoltaGdp needs sm_75+ (mma.sync.m16n8k8); this device is sm_" +
         std::to_string(number) + ". Volta needs an m8n8k4 port.";
}

// A call that passes every check by default: x [16, 8] and w1 [8, 16] give M = 16, K = 8, N = 16.
// Each operand points at one shared buffer of ones, and out starts at 5.0 so that a test can tell
// whether anything wrote it.
struct GdpCall {
  std::vector<__half> data = std::vector<__half>(64, __float2half_rn(1.0f));
  std::vector<__half> out = std::vector<__half>(64, __float2half_rn(5.0f));
  std::vector<int64_t> x_dims = {16, 8};
  std::vector<int64_t> w1_dims = {8, 16};
  int ordinal = 0;

  // Only x's and w1's shapes and the ordinal vary between tests; b1, w2, b2, row_scale and out
  // keep the shapes of the default problem.
  Outcome Run() {
    CallFrame f;
    f.Arg(F16, data.data(), x_dims).Arg(F16, data.data(), w1_dims)
        .Arg(F16, data.data(), {16}).Arg(F16, data.data(), {8, 16})
        .Arg(F16, data.data(), {16}).Arg(F16, data.data(), {16})
        .Ret(F16, out.data(), {16, 16})
        .DeviceOrdinal(ordinal);
    return f.Call(VoltaGdp);
  }
};

class GdpHandlerTest : public SimTest {
 protected:
  // Each test starts on one sm_75 device, the lowest capability the handler accepts.
  void SetUp() override { UseDevices({Device(7, 5)}); }
};

// Ranks 0, 1 and 3 are refused, and device 0's major capability is never queried, which shows that
// the rank check runs before the device check.
TEST_F(GdpHandlerTest, RankOfXIsCheckedBeforeTheDevice) {
  for (const std::vector<int64_t>& dims :
       {std::vector<int64_t>{}, {16}, {2, 8, 4}}) {
    GdpCall call;
    call.x_dims = dims;
    const Outcome o = call.Run();
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.message, "x must be [M,K]");
  }
  EXPECT_EQ(sim::AttributeQueries(0, cudaDevAttrComputeCapabilityMajor), 0);
}

// A rank-1 w1 has no N to read, and it gets its own message, not x's.
TEST_F(GdpHandlerTest, W1WithoutASecondDimensionIsRefused) {
  GdpCall call;
  call.w1_dims = {8};
  const Outcome o = call.Run();
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.message, "w1 must be [K,N]");
}

// On sm_70 and sm_72, N = 12 gets the capability message and not the N message, so the device
// check comes before the N check.
TEST_F(GdpHandlerTest, DevicesBelow75AreRefusedWhateverN) {
  for (auto [major, minor] : {std::pair{7, 0}, {7, 2}}) {
    UseDevices({Device(major, minor)});
    for (int64_t n : {8, 12}) {
      GdpCall call;
      call.w1_dims = {8, n};
      const Outcome o = call.Run();
      EXPECT_EQ(o.status, 3);
      EXPECT_EQ(o.message, CapabilityMessage(10 * major + minor));
    }
  }
}

// Every capability from 7.5 up to 12.0 gets past the checks and fails only at the launch attempt.
TEST_F(GdpHandlerTest, DevicesFrom75OnPassToTheLaunchAttempt) {
  for (auto [major, minor] :
       {std::pair{7, 5}, {8, 0}, {8, 6}, {9, 0}, {10, 0}, {12, 0}}) {
    UseDevices({Device(major, minor)});
    GdpCall call;
    const Outcome o = call.Run();
    EXPECT_EQ(o.status, 13) << major << "." << minor;
    EXPECT_EQ(o.message, kNoKernel);
  }
}

// 12 % 8 = 4 is refused; 8, 16 and 0 (0 % 8 == 0) all pass on to the launch attempt.
TEST_F(GdpHandlerTest, NMustBeAMultipleOf8) {
  for (int64_t n : {12, 8, 16, 0}) {
    GdpCall call;
    call.w1_dims = {8, n};
    const Outcome o = call.Run();
    if (n % 8 != 0) {
      EXPECT_EQ(o.status, 3);
      EXPECT_EQ(o.message, "gdp: N must be a multiple of 8");
    } else {
      EXPECT_EQ(o.status, 13) << n;
      EXPECT_EQ(o.message, kNoKernel);
    }
  }
}

// With only one device, ordinals -1, 1 and 16 all fail the capability read, which is reported as
// sm_0. No runtime error is left pending in libvolta_ops after the failed query.
TEST_F(GdpHandlerTest, RejectedOrdinalReadsSm0AndLeavesNothingPending) {
  for (int ordinal : {-1, 1, 16}) {
    GdpCall call;
    call.ordinal = ordinal;
    const Outcome o = call.Run();
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.message, CapabilityMessage(0));
    EXPECT_EQ(sim::PeekLastError("libvolta_ops"), cudaSuccess);
  }
  // The layer norm on the same thread reports its own outcome, not the
  // failed query's.
  std::vector<__half> x(16), out(16);
  std::vector<float> gamma(4, 1.0f), beta(4);
  // A later layer norm call on this thread succeeds, so the failed capability query leaves no
  // error behind for it to report.
  CallFrame f;
  f.Arg(F16, x.data(), {4, 4}).Arg(XLA_FFI_DataType_F32, gamma.data(), {4})
      .Arg(XLA_FFI_DataType_F32, beta.data(), {4}).Ret(F16, out.data(), {4, 4})
      .Attr("eps", 1e-5f);
  EXPECT_EQ(f.Call(VoltaLayerNorm).status, 0);
}

// M = 0 and N = 0 pass every check (0 is a multiple of 8); the handler still attempts the launch.
TEST_F(GdpHandlerTest, ZeroSizesStillEndInTheLaunchAttempt) {
  GdpCall call;
  call.x_dims = {0, 8};
  call.w1_dims = {8, 0};
  const Outcome o = call.Run();
  EXPECT_EQ(o.status, 13);
  EXPECT_EQ(o.message, kNoKernel);
}

// A thousand failed launch attempts leave no pending configuration and no sticky error. No launch
// is recorded, and out keeps its 5.0.
TEST_F(GdpHandlerTest, ManyCallsLeaveNothingPendingAndNeverTouchOut) {
  GdpCall call;
  for (int i = 0; i < 1000; ++i) {
    const Outcome o = call.Run();
    ASSERT_EQ(o.status, 13);
    ASSERT_EQ(o.message, kNoKernel);
  }
  EXPECT_EQ(sim::PendingConfigurations("libvolta_ops"), 0);
  EXPECT_EQ(sim::PeekLastError("libvolta_ops"), cudaSuccess);
  EXPECT_EQ(sim::Launches(), 0);
  for (__half h : call.out) EXPECT_EQ(__half2float(h), 5.0f);
}

// Five operands, an F32 row_scale, an extra attribute and a failed ordinal lookup are each
// refused. The host's ordinal error text is passed through, and no capability is queried once the
// ordinal is unavailable.
TEST_F(GdpHandlerTest, FramesThatDoNotMatchTheBindingAreRefused) {
  std::vector<__half> d(64);
  std::vector<float> f32(64);
  CallFrame five_args;
  five_args.Arg(F16, d.data(), {8, 8}).Arg(F16, d.data(), {8, 8})
      .Arg(F16, d.data(), {8}).Arg(F16, d.data(), {8, 8})
      .Arg(F16, d.data(), {8}).Ret(F16, d.data(), {8, 8});
  EXPECT_EQ(five_args.Call(VoltaGdp).status, 3);
  CallFrame f32_arg;
  f32_arg.Arg(F16, d.data(), {8, 8}).Arg(F16, d.data(), {8, 8})
      .Arg(F16, d.data(), {8}).Arg(F16, d.data(), {8, 8})
      .Arg(F16, d.data(), {8}).Arg(XLA_FFI_DataType_F32, f32.data(), {8})
      .Ret(F16, d.data(), {8, 8});
  EXPECT_EQ(f32_arg.Call(VoltaGdp).status, 3);
  CallFrame attr;
  attr.Arg(F16, d.data(), {8, 8}).Arg(F16, d.data(), {8, 8})
      .Arg(F16, d.data(), {8}).Arg(F16, d.data(), {8, 8})
      .Arg(F16, d.data(), {8}).Arg(F16, d.data(), {8})
      .Ret(F16, d.data(), {8, 8}).Attr("eps", 1.0f);
  EXPECT_EQ(attr.Call(VoltaGdp).status, 3);
  CallFrame no_ordinal;
  no_ordinal.Arg(F16, d.data(), {8, 8}).Arg(F16, d.data(), {8, 8})
      .Arg(F16, d.data(), {8}).Arg(F16, d.data(), {8, 8})
      .Arg(F16, d.data(), {8}).Arg(F16, d.data(), {8})
      .Ret(F16, d.data(), {8, 8}).DeviceOrdinalFails("no device here");
  const Outcome o = no_ordinal.Call(VoltaGdp);
  EXPECT_EQ(o.status, 3);
  EXPECT_NE(o.message.find("no device here"), std::string::npos);
  EXPECT_EQ(sim::AttributeQueries(0, cudaDevAttrComputeCapabilityMajor), 0);
}

TEST_F(GdpHandlerTest, MetadataReportsApiAndTrait) {
  GdpCall call;
  CallFrame f;
  f.Arg(F16, call.data.data(), {8, 8});
  // A metadata query returns null, which is the success signal, and fills in API version 0.1 and
  // trait bits 1.
  const Metadata m = f.QueryMetadata(VoltaGdp);
  EXPECT_TRUE(m.returned_null);
  EXPECT_EQ(m.api_major, 0);
  EXPECT_EQ(m.api_minor, 1);
  EXPECT_EQ(m.traits, 1u);
}

}  // namespace
}  // namespace volta::test
