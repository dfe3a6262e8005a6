// The success path of VoltaWmma allocates nothing once the handler object
// exists, the raise path included. Counts every operator new in this test
// executable.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <cuda_fp16.h>
#include <gtest/gtest.h>

#include "sim/driver.h"
#include "tests/ffi/call_frame.h"
#include "tests/support/count_allocations.h"
#include "volta_wmma/volta_wmma.h"


namespace volta::test {
namespace {

TEST(VoltaWmmaAllocations, SuccessfulCallsAllocateNothing) {
  // Ordinal 0 as the handler test's other cases see it: 7.5 with 96 KiB.
  sim::DeviceConfig device = sim::DeviceConfigFor(7, 5);
  device.max_shared_per_block_optin = 96 * 1024;
  sim::ConfigureDevices({device});
  sim::SetCurrentDevice(0);
  sim::SetDryRun(true);

  __half h[8];
  unsigned char mask[8];
  auto frame_for = [&](CallFrame& f, int64_t d, int64_t block_q,
                       int64_t block_k) {
    f.Arg(XLA_FFI_DataType_F16, h, {2, 4, 300, d})
        .Arg(XLA_FFI_DataType_F16, h, {2, 4, 200, d})
        .Arg(XLA_FFI_DataType_F16, h, {2, 4, 200, d})
        .Arg(XLA_FFI_DataType_F16, h, {4, 300, 200})
        .Arg(XLA_FFI_DataType_U8, mask, {2, 200})
        .Ret(XLA_FFI_DataType_F16, h, {2, 4, 300, d})
        .Attr("block_k", block_k)
        .Attr("block_q", block_q)
        .Attr("scale", 0.125f)
        .DeviceOrdinal(0);
  };
  // Two raising instances alternate, so every call raises; the third does not.
  CallFrame a, b, c;
  frame_for(a, 32, 128, 64);
  frame_for(b, 64, 64, 64);
  frame_for(c, 8, 64, 32);
  XLA_FFI_CallFrame* frames[] = {a.Frame(), b.Frame(), c.Frame()};
  for (XLA_FFI_CallFrame* f : frames) ASSERT_EQ(VoltaWmma(f), nullptr);

  const long before = allocations.load();
  for (int i = 0; i < 300; ++i) {
    for (XLA_FFI_CallFrame* f : frames) ASSERT_EQ(VoltaWmma(f), nullptr);
  }
  EXPECT_EQ(allocations.load() - before, 0);
  EXPECT_GE(sim::FuncSetAttributeCalls(), 600);
  sim::SetDryRun(false);
}

}  // namespace
}  // namespace volta::test
