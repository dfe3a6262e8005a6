// The success path of VoltaGdpWmma allocates nothing once its handler object
// exists. Every allocation of this process goes through the counting
// operator new below, the library's included.
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include <cuda_fp16.h>

#include <gtest/gtest.h>

#include "sim/driver.h"
#include "tests/ffi/call_frame.h"
#include "tests/support/count_allocations.h"
#include "volta_gdp_wmma/gdp_wmma.h"


namespace volta::test {
namespace {

TEST(GdpWmmaAllocations, OnlyTheFirstCallAllocates) {
  sim::ConfigureDevices({sim::DeviceConfigFor(7, 0)});
  sim::SetDryRun(true);
  sim::ResetCounters();
  std::vector<__half> data(64 * 64);
  CallFrame frame;
  frame.Arg(XLA_FFI_DataType_F16, data.data(), {64, 64})
      .Arg(XLA_FFI_DataType_F16, data.data(), {64, 64})
      .Arg(XLA_FFI_DataType_F16, data.data(), {64})
      .Arg(XLA_FFI_DataType_F16, data.data(), {64, 64})
      .Arg(XLA_FFI_DataType_F16, data.data(), {64})
      .Arg(XLA_FFI_DataType_F16, data.data(), {64})
      .Ret(XLA_FFI_DataType_F16, data.data(), {64, 64});
  XLA_FFI_CallFrame* f = frame.Frame();
  long before = allocations;
  ASSERT_EQ(VoltaGdpWmma(f), nullptr);
  EXPECT_GT(allocations - before, 0);  // the handler object
  before = allocations;
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(VoltaGdpWmma(f), nullptr);
  EXPECT_EQ(allocations - before, 0);
  EXPECT_EQ(sim::Launches(), 1001);
  sim::SetDryRun(false);
}

}  // namespace
}  // namespace volta::test
