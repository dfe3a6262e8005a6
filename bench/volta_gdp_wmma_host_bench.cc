// The host path of one VoltaGdpWmma call on the CPU device in dry-run mode:
// frame decoding, checks, push, pop and the runtime's launch checks, with the
// kernel not run. Target: median at most 300 ns per call. (That the path
// allocates nothing is checked by tests/volta_gdp_wmma.)
#include <vector>

#include <benchmark/benchmark.h>
#include <cuda_fp16.h>

#include "sim/driver.h"
#include "tests/ffi/call_frame.h"
#include "volta_gdp_wmma/gdp_wmma.h"

namespace {

void BM_VoltaGdpWmmaCall(benchmark::State& state) {
  sim::ConfigureDevices({sim::DeviceConfigFor(7, 0)});
  sim::SetDryRun(true);
  constexpr int M = 1024, K = 512, N = 256;
  std::vector<__half> x(M * K), w1(K * N), b1(N), w2(K * N), b2(N),
      row_scale(M), out(M * N);
  volta::test::CallFrame frame;
  frame.Arg(XLA_FFI_DataType_F16, x.data(), {M, K})
      .Arg(XLA_FFI_DataType_F16, w1.data(), {K, N})
      .Arg(XLA_FFI_DataType_F16, b1.data(), {N})
      .Arg(XLA_FFI_DataType_F16, w2.data(), {K, N})
      .Arg(XLA_FFI_DataType_F16, b2.data(), {N})
      .Arg(XLA_FFI_DataType_F16, row_scale.data(), {M})
      .Ret(XLA_FFI_DataType_F16, out.data(), {M, N});
  XLA_FFI_CallFrame* f = frame.Frame();
  if (VoltaGdpWmma(f) != nullptr) state.SkipWithError("call failed");
  for (auto _ : state) {
    benchmark::DoNotOptimize(VoltaGdpWmma(f));
  }
  sim::SetDryRun(false);
}
BENCHMARK(BM_VoltaGdpWmmaCall)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
