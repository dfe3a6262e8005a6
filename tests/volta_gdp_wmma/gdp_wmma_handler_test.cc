// VoltaGdpWmma as an XLA host sees it: frame decoding, metadata, the checks
// and launch configuration of GdpWmmaImpl, the runtime's outcomes, and one
// computation through the handler.
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/driver.h"
#include "tests/ffi/call_frame.h"
#include "tests/reference/gdp_wmma_reference.h"
#include "tests/support/halves.h"
#include "tests/support/sim_fixture.h"
#include "volta_gdp_wmma/gdp_wmma.h"

namespace volta::test {
namespace {

using ::testing::HasSubstr;

// Calls the VoltaGdpWmma entry point through CallFrame-built frames on a fresh simulated device
// and checks each outcome's status and message. GdpWmmaFrame holds one dimension vector per
// operand over two small shared buffers, so shape checks can use huge sizes as long as the kernel
// does not run. Frames and shapes refused before launch give status 3, launches the runtime
// rejects give 13, and accepted launches are checked for grid, block, shared bytes and stream with
// dry run on. One test compares output bit for bit with the host reference, and the counters
// confirm refused calls leave nothing launched, configured or pending.
constexpr auto F16 = XLA_FFI_DataType_F16;
constexpr auto F32 = XLA_FFI_DataType_F32;
// The device symbol every launch must name; it is checked against the recorded launch.
constexpr char kKernelName[] =
    "_Z21volta_gdp_wmma_kernelILi64ELi64ELi32EEvPK6__halfS2_S2_S2_S2_S2_PS0_iii";
// The largest value the kernel's int parameters take; the range cases sit one past it or wrap in
// 32 bits.
constexpr int64_t kIntMax = std::numeric_limits<int>::max();

// A frame with any dimensions over small storage: the data is read only by
// tests that run the kernel, which size the dimensions to it.
struct GdpWmmaFrame {
  // All six arguments share this buffer of 1.0 values.
  std::vector<__half> in = std::vector<__half>(4096, __float2half_rn(1.0f));
  // Preset to 5.0, which half holds exactly, so OutUntouched notices any write.
  std::vector<__half> out = std::vector<__half>(4096, __float2half_rn(5.0f));
  std::vector<int64_t> x = {64, 32}, w1 = {32, 64}, b1 = {64}, w2 = {32, 64},
                       b2 = {64}, row_scale = {64}, out_dims = {64, 64};

  GdpWmmaFrame() = default;
  // Maps M, K and N onto every operand's shape, w2 sharing w1's [K, N].
  GdpWmmaFrame(int64_t m, int64_t k, int64_t n)
      : x{m, k}, w1{k, n}, b1{n}, w2{k, n}, b2{n}, row_scale{m},
        out_dims{m, n} {}

  // Arguments go in the binding's order x, w1, b1, w2, b2, row_scale, then out as the only result.
  void Fill(CallFrame& f) {
    f.Arg(F16, in.data(), x)
        .Arg(F16, in.data(), w1)
        .Arg(F16, in.data(), b1)
        .Arg(F16, in.data(), w2)
        .Arg(F16, in.data(), b2)
        .Arg(F16, in.data(), row_scale)
        .Ret(F16, out.data(), out_dims);
  }

  // A new CallFrame on each call, so nothing carries over between runs of the same frame.
  Outcome Run() {
    CallFrame f;
    Fill(f);
    return f.Call(VoltaGdpWmma);
  }

  bool OutUntouched() const {
    for (__half h : out) {
      if (__half2float(h) != 5.0f) return false;
    }
    return true;
  }
};

class GdpWmmaHandlerTest : public SimTest {};

TEST_F(GdpWmmaHandlerTest, MetadataReportsApiAndTraitWithoutRunning) {
  GdpWmmaFrame call;
  CallFrame f;
  call.Fill(f);
  // Only the metadata query is made, and it must launch nothing and return null.
  const Metadata m = f.QueryMetadata(VoltaGdpWmma);
  EXPECT_TRUE(m.returned_null);
  EXPECT_EQ(m.api_major, 0);
  EXPECT_EQ(m.api_minor, 1);
  EXPECT_EQ(m.traits, 1u);
  EXPECT_EQ(sim::Launches(), 0);
}

TEST_F(GdpWmmaHandlerTest, FramesThatDoNotMatchTheBindingAreRefused) {
  std::vector<__half> h(64);
  std::vector<float> s(64);
  // Six F16 arguments and one F16 result, with one argument's type replaced.
  auto operands = [&](CallFrame& f, int f32_at) {
    for (int i = 0; i < 7; ++i) {
      const auto type = i == f32_at ? F32 : F16;
      void* data = i == f32_at ? static_cast<void*>(s.data()) : h.data();
      if (i < 6) {
        f.Arg(type, data, {8});
      } else {
        f.Ret(type, data, {8, 8});
      }
    }
  };
  const struct {
    const char* name;
    std::function<void(CallFrame&)> build;
  } cases[] = {
      {"five arguments", [&](CallFrame& f) {
         for (int i = 0; i < 5; ++i) f.Arg(F16, h.data(), {8, 8});
         f.Ret(F16, h.data(), {8, 8});
       }},
      {"seven arguments", [&](CallFrame& f) {
         for (int i = 0; i < 7; ++i) f.Arg(F16, h.data(), {8, 8});
         f.Ret(F16, h.data(), {8, 8});
       }},
      {"no result", [&](CallFrame& f) {
         for (int i = 0; i < 6; ++i) f.Arg(F16, h.data(), {8, 8});
       }},
      {"two results", [&](CallFrame& f) {
         operands(f, -1);
         f.Ret(F16, h.data(), {8, 8});
       }},
      {"an attribute", [&](CallFrame& f) {
         operands(f, -1);
         f.Attr("eps", 1e-5f);
       }},
      {"x as F32", [&](CallFrame& f) { operands(f, 0); }},
      {"row_scale as F32", [&](CallFrame& f) { operands(f, 5); }},
      {"out as F32", [&](CallFrame& f) { operands(f, 6); }},
      {"prepare stage", [&](CallFrame& f) {
         operands(f, -1);
         f.Stage(XLA_FFI_ExecutionStage_PREPARE);
       }},
      {"frame of another size", [&](CallFrame& f) {
         operands(f, -1);
         f.StructSize(160);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallFrame f;
    c.build(f);
    const Outcome o = f.Call(VoltaGdpWmma);
    EXPECT_EQ(o.status, 3);
    EXPECT_FALSE(o.message.empty());
  }
  EXPECT_EQ(sim::Launches(), 0);
  // No host error object may outlive the refused calls.
  EXPECT_EQ(LiveHostErrors(), 0);
}

TEST_F(GdpWmmaHandlerTest, StreamTheHostCannotGiveIsRefusedWithItsText) {
  GdpWmmaFrame call;
  CallFrame f;
  call.Fill(f);
  // The host's stream query fails with this text, which must reach the returned message.
  f.StreamFails("no stream for this context");
  const Outcome o = f.Call(VoltaGdpWmma);
  EXPECT_EQ(o.status, 3);
  EXPECT_THAT(o.message, HasSubstr("no stream for this context"));
  EXPECT_EQ(sim::Launches(), 0);
}

TEST_F(GdpWmmaHandlerTest, ShapesOutsideTheKernelsRangeAreRefused) {
  // 2147483616 is INT_MAX - 31, so K = 2147483617 (kIntMax - 30) is the first refused K.
  const std::string x_range =
      "x must be [M,K] with M below 2^31 and K at most 2147483616";
  const std::string n_range = "w1 must be [K,N] with N below 2^31";
  const struct {
    const char* name;
    std::vector<int64_t> x, w1;
    std::string message;
  } cases[] = {
      {"x of rank 0", {}, {32, 64}, "x must be [M,K]"},
      {"x of rank 1", {64}, {32, 64}, "x must be [M,K]"},
      {"x of rank 3", {2, 64, 32}, {32, 64}, "x must be [M,K]"},
      {"x of rank 1, w1 of rank 1", {64}, {32}, "x must be [M,K]"},
      {"w1 of rank 0", {64, 32}, {}, "w1 must be [K,N]"},
      {"w1 of rank 1", {64, 32}, {32}, "w1 must be [K,N]"},
      {"M = 2^31", {kIntMax + 1, 32}, {32, 64}, x_range},
      {"M = 2^32 + 1, low bits 1", {(int64_t{1} << 32) + 1, 32}, {32, 64},
       x_range},
      {"K = 2^31 - 31: the K step would pass INT_MAX", {64, kIntMax - 30},
       {32, 64}, x_range},
      {"K = 2^31", {64, kIntMax + 1}, {32, 64}, x_range},
      {"N = 2^31", {64, 32}, {32, kIntMax + 1}, n_range},
      {"N = 2^32 + 64, low bits 64", {64, 32}, {32, (int64_t{1} << 32) + 64},
       n_range},
      {"N below -2^31", {64, 32}, {32, -kIntMax - 2}, n_range},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GdpWmmaFrame call;
    call.x = c.x;
    call.w1 = c.w1;
    const Outcome o = call.Run();
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.message, c.message);
  }
  EXPECT_EQ(sim::Launches(), 0);
  // Refused shapes push no launch configuration and leave no error for the library's next runtime
  // call.
  EXPECT_EQ(sim::PendingConfigurations("libvolta_gdp_wmma"), 0);
  EXPECT_EQ(sim::PeekLastError("libvolta_gdp_wmma"), cudaSuccess);
}

TEST_F(GdpWmmaHandlerTest, LaunchesOneBlockOf128ThreadsPerOutputTile) {
  // Dry run records the launch without running the kernel, so the huge shapes never reach the
  // small buffers.
  sim::SetDryRun(true);
  const struct {
    int64_t M, K, N;
    unsigned grid_x, grid_y;
  } cases[] = {
      {1, 1, 1, 1, 1},
      {64, 0, 64, 1, 1},
      {65, 32, 12, 2, 1},
      {100, 64, 64, 2, 1},
      {128, 40, 129, 2, 3},
      // The largest sizes the kernel's 32-bit arithmetic takes.
      {kIntMax, kIntMax - 31, 4194240, 33554432, 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "M=" << c.M << " K=" << c.K
                                    << " N=" << c.N);
    GdpWmmaFrame call(c.M, c.K, c.N);
    int stream_tag;
    CallFrame f;
    call.Fill(f);
    // The handler must pass the host's stream to the launch unchanged.
    f.Stream(&stream_tag);
    ASSERT_EQ(f.Call(VoltaGdpWmma).status, 0);
    const auto launch = sim::LastLaunch();
    ASSERT_TRUE(launch.has_value());
    EXPECT_EQ(launch->device_name, kKernelName);
    EXPECT_EQ(launch->grid.x, c.grid_x);
    EXPECT_EQ(launch->grid.y, c.grid_y);
    EXPECT_EQ(launch->grid.z, 1u);
    EXPECT_EQ(launch->block.x, 128u);
    EXPECT_EQ(launch->block.y, 1u);
    EXPECT_EQ(launch->block.z, 1u);
    EXPECT_EQ(launch->shared_bytes, 22528u);
    EXPECT_EQ(launch->stream, static_cast<void*>(&stream_tag));
  }
  // 22,528 bytes need no opt-in: the entry neither asks nor raises a limit.
  EXPECT_EQ(sim::FuncSetAttributeCalls(), 0);
  EXPECT_EQ(sim::AttributeQueries(0, cudaDevAttrMaxSharedMemoryPerBlockOptin),
            0);
}

TEST_F(GdpWmmaHandlerTest, GridsTheRuntimeRefusesAreLaunchFailures) {
  const struct {
    const char* name;
    int64_t M, N;
  } cases[] = {
      {"M = 0", 0, 64},
      {"N = 0", 64, 0},
      {"N = 4194241: 65536 column tiles", 64, 4194241},
      {"N = 2^31 - 1", 64, kIntMax},
      {"M = -1: (M + 63) / 64 is 0", -1, 64},
      {"N = -64", 64, -64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GdpWmmaFrame call(c.M, 32, c.N);
    const Outcome o = call.Run();
    // Status 13 with the runtime's text, no counted launch, and out left at 5.0.
    EXPECT_EQ(o.status, 13);
    EXPECT_EQ(o.message, "volta_gdp_wmma launch: invalid configuration argument");
    EXPECT_TRUE(call.OutUntouched());
  }
  EXPECT_EQ(sim::Launches(), 0);
  EXPECT_EQ(LiveHostErrors(), 0);
}

TEST_F(GdpWmmaHandlerTest, DeviceWithoutSm70CodeGetsNoKernelImage) {
  // A device of capability 8.0, which the sm 7.0 code does not run on.
  UseDevices({Device(8, 0)});
  GdpWmmaFrame call(4, 8, 4);
  const Outcome o = call.Run();
  EXPECT_EQ(o.status, 13);
  EXPECT_EQ(o.message,
            "volta_gdp_wmma launch: no kernel image is available for execution "
            "on the device");
  EXPECT_TRUE(call.OutUntouched());
}

TEST_F(GdpWmmaHandlerTest, ComputesOnEveryDeviceThatTakesSm70Code) {
  const int M = 37, K = 50, N = 20;  // distinct, so a swapped size shows
  const auto x = RandomHalves(M * K, 1, -1.0f, 1.0f);
  const auto w1 = RandomHalves(K * N, 2, -1.0f, 1.0f);
  const auto b1 = RandomHalves(N, 3);
  const auto w2 = RandomHalves(K * N, 4, -1.0f, 1.0f);
  const auto b2 = RandomHalves(N, 5);
  // Row scales stay within [0.5, 1.5).
  const auto row_scale = RandomHalves(M, 6, 0.5f, 1.5f);
  const auto want = reference::GdpWmma(x.data(), w1.data(), b1.data(),
                                       w2.data(), b2.data(), row_scale.data(),
                                       M, K, N);
  // Capabilities 7.0, 7.2 and 7.5 each run the code, unlike the 8.0 device above.
  for (auto [major, minor] : {std::pair{7, 0}, {7, 2}, {7, 5}}) {
    SCOPED_TRACE(testing::Message() << major << "." << minor);
    // UseDevices resets the counters, so each device must show exactly one launch.
    UseDevices({Device(major, minor)});
    std::vector<__half> out(M * N);
    // The frame's data pointers are not const; the kernel only reads them.
    auto in = [](const std::vector<__half>& v) {
      return const_cast<__half*>(v.data());
    };
    CallFrame f;
    f.Arg(F16, in(x), {M, K})
        .Arg(F16, in(w1), {K, N})
        .Arg(F16, in(b1), {N})
        .Arg(F16, in(w2), {K, N})
        .Arg(F16, in(b2), {N})
        .Arg(F16, in(row_scale), {M})
        .Ret(F16, out.data(), {M, N});
    ASSERT_EQ(f.Call(VoltaGdpWmma).status, 0);
    EXPECT_EQ(sim::Launches(), 1);
    for (int i = 0; i < M * N; ++i) {
      ASSERT_EQ(Bits(out[i]), Bits(want[i])) << "element " << i;
    }
  }
}

TEST_F(GdpWmmaHandlerTest, ShapesOfTheOtherOperandsDoNotChangeTheOutcome) {
  sim::SetDryRun(true);
  GdpWmmaFrame call(64, 32, 64);
  // Empty or wrong shapes for b1, w2, b2, row_scale and out are still accepted.
  call.b1 = {};
  call.w2 = {3, 3, 3};
  call.b2 = {1};
  call.row_scale = {7, 7};
  call.out_dims = {};
  call.w1 = {5, 64, 9};  // only its second dimension is read
  EXPECT_EQ(call.Run().status, 0);
  // grid.y comes from w1's second dimension, 64, giving one column tile.
  EXPECT_EQ(sim::LastLaunch()->grid.y, 1u);
}

TEST_F(GdpWmmaHandlerTest, AThousandCallsLeaveNoConfigurationOrErrorPending) {
  sim::SetDryRun(true);
  GdpWmmaFrame ok(100, 64, 64);
  // M = 0 yields a zero grid, status 13.
  GdpWmmaFrame empty(0, 64, 64);
  // The default shapes except x, whose rank 1 is refused with status 3.
  GdpWmmaFrame rank_one;
  rank_one.x = {64};
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(ok.Run().status, 0);
    ASSERT_EQ(empty.Run().status, 13);
    ASSERT_EQ(rank_one.Run().status, 3);
  }
  // Only the successful call of each iteration counts as a launch.
  EXPECT_EQ(sim::Launches(), 1000);
  EXPECT_EQ(sim::PendingConfigurations("libvolta_gdp_wmma"), 0);
  EXPECT_EQ(sim::PeekLastError("libvolta_gdp_wmma"), cudaSuccess);
}

}  // namespace
}  // namespace volta::test
