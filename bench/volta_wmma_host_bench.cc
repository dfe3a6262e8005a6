// The host path of one successful VoltaWmma call on the CPU device in dry-run
// mode: frame decoding, checks, dispatch, the cached limit and raise entries,
// push, pop and the runtime's launch checks, with the kernel not run.
// Target: median at most 300 ns per call. The handler test asserts that this
// path allocates nothing.
#include <cstdint>

#include <benchmark/benchmark.h>
#include <cuda_fp16.h>

#include "sim/driver.h"
#include "tests/ffi/call_frame.h"
#include "volta_wmma/volta_wmma.h"

namespace {

// <32,128,64> raises its shared-memory limit, so this also covers the raise
// entry's fast path.
void BM_VoltaWmmaCall(benchmark::State& state) {
  sim::DeviceConfig device = sim::DeviceConfigFor(7, 5);
  device.max_shared_per_block_optin = 96 * 1024;
  sim::ConfigureDevices({device});
  sim::SetCurrentDevice(0);
  sim::SetDryRun(true);
  static __half data[8];
  static unsigned char mask[8];
  const int64_t n = 4, h = 16, s = 512, d = 32;
  volta::test::CallFrame frame;
  frame.Arg(XLA_FFI_DataType_F16, data, {n, h, s, d})
      .Arg(XLA_FFI_DataType_F16, data, {n, h, s, d})
      .Arg(XLA_FFI_DataType_F16, data, {n, h, s, d})
      .Arg(XLA_FFI_DataType_F16, data, {h, s, s})
      .Arg(XLA_FFI_DataType_U8, mask, {n, s})
      .Ret(XLA_FFI_DataType_F16, data, {n, h, s, d})
      .Attr("block_k", int64_t{64})
      .Attr("block_q", int64_t{128})
      .Attr("scale", 0.125f)
      .DeviceOrdinal(0);
  XLA_FFI_CallFrame* f = frame.Frame();
  if (VoltaWmma(f) != nullptr) state.SkipWithError("call failed");
  for (auto _ : state) {
    benchmark::DoNotOptimize(VoltaWmma(f));
  }
  sim::SetDryRun(false);
}
BENCHMARK(BM_VoltaWmmaCall)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
