// The host path of one handler call on the CPU device in dry-run mode: frame
// decoding, checks, push, pop and the runtime's launch checks, with the
// kernel not run. Target: median at most 300 ns per call.
#include <vector>

#include <cuda_fp16.h>
#include <benchmark/benchmark.h>

#include "sim/driver.h"
#include "tests/ffi/call_frame.h"
#include "volta_ops/layer_norm.h"

namespace {

void BM_VoltaLayerNormCall(benchmark::State& state) {
  sim::ConfigureDevices({sim::DeviceConfigFor(7, 0)});
  sim::SetDryRun(true);
  std::vector<__half> x(1024 * 512), out(1024 * 512);
  std::vector<float> gamma(512), beta(512);
  volta::test::CallFrame frame;
  frame.Arg(XLA_FFI_DataType_F16, x.data(), {1024, 512})
      .Arg(XLA_FFI_DataType_F32, gamma.data(), {512})
      .Arg(XLA_FFI_DataType_F32, beta.data(), {512})
      .Ret(XLA_FFI_DataType_F16, out.data(), {1024, 512})
      .Attr("eps", 1e-5f);
  XLA_FFI_CallFrame* f = frame.Frame();
  if (VoltaLayerNorm(f) != nullptr) state.SkipWithError("call failed");
  for (auto _ : state) {
    benchmark::DoNotOptimize(VoltaLayerNorm(f));
  }
  sim::SetDryRun(false);
}
BENCHMARK(BM_VoltaLayerNormCall)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
