// The CPU device's time for one attention kernel instance of each head size
// on a fixed shape (N = 1, H = 2, S = Sk = 256), so that the cost of the
// kernel tests stays known. Blocks run in parallel on the host's threads.
#include <vector>

#include <benchmark/benchmark.h>

#include "common/launch.h"
#include "sim/driver.h"
#include "tests/support/halves.h"
#include "volta_wmma/volta_wmma_kernel.h"

namespace {

template <int D, int BQ, int BK>
void BM_VoltaWmmaKernel(benchmark::State& state) {
  constexpr int kN = 1, kH = 2, kS = 256, kSk = 256;
  constexpr int kBytes = 4 * BQ * D + 4 * BK * D + 6 * BQ * BK + 40 * BQ;
  sim::ConfigureDevices({sim::DeviceConfigFor(7, 5)});
  const auto q = volta::test::RandomHalves(kN * kH * kS * D, 1);
  const auto k = volta::test::RandomHalves(kN * kH * kSk * D, 2);
  const auto v = volta::test::RandomHalves(kN * kH * kSk * D, 3);
  const auto bias = volta::test::RandomHalves(kH * kS * kSk, 4);
  const std::vector<unsigned char> mask(kN * kSk, 1);
  std::vector<__half> out(q.size());
  auto* const kernel = &volta_wmma_kernel<D, BQ, BK>;
  cudaFuncSetAttribute(reinterpret_cast<const void*>(kernel),
                       cudaFuncAttributeMaxDynamicSharedMemorySize, kBytes);
  for (auto _ : state) {
    volta::PushAndLaunch(kernel, dim3(kS / BQ, kH, kN), dim3(2 * BQ), kBytes,
                         nullptr, q.data(), k.data(), v.data(), bias.data(),
                         mask.data(), out.data(), kN, kH, kS, kSk, D, 0.125f);
  }
  if (cudaGetLastError() != cudaSuccess || !sim::TakeDeviceFault().empty()) {
    state.SkipWithError("launch failed");
  }
}
BENCHMARK(BM_VoltaWmmaKernel<16, 64, 64>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VoltaWmmaKernel<32, 64, 64>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VoltaWmmaKernel<64, 64, 64>)->Unit(benchmark::kMillisecond);

}  // namespace
