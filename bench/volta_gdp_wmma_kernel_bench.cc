// The CPU device's time for volta_gdp_wmma_kernel<64, 64, 32> on
// M = N = K = 256: 16 blocks of 128 fibers, 8 K steps each.
#include <vector>

#include <benchmark/benchmark.h>

#include "common/launch.h"
#include "sim/driver.h"
#include "tests/support/halves.h"
#include "volta_gdp_wmma/volta_gdp_wmma_kernel.h"

namespace {

// The three Args values arrive as M, K and N, in that order.
void BM_GdpWmmaKernel(benchmark::State& state) {
  sim::ConfigureDevices({sim::DeviceConfigFor(7, 0)});
  // Dry run is off, so the kernel actually runs on the CPU device.
  sim::SetDryRun(false);
  const int M = static_cast<int>(state.range(0));
  const int K = static_cast<int>(state.range(1));
  const int N = static_cast<int>(state.range(2));
  const auto x = volta::test::RandomHalves(M * K, 1, -1.0f, 1.0f);
  const auto w1 = volta::test::RandomHalves(K * N, 2, -1.0f, 1.0f);
  const auto b1 = volta::test::RandomHalves(N, 3);
  const auto w2 = volta::test::RandomHalves(K * N, 4, -1.0f, 1.0f);
  const auto b2 = volta::test::RandomHalves(N, 5);
  const auto row_scale = volta::test::RandomHalves(M, 6, 0.5f, 1.5f);
  std::vector<__half> out(M * N);
  // One block per 64×64 output tile, rounded up; 256 gives a 4×4 grid, 16 blocks.
  const dim3 grid((M + 63) / 64, (N + 63) / 64);
  for (auto _ : state) {
    // 128 threads per block, 22528 bytes of dynamic shared memory, and the default stream.
    volta::PushAndLaunch(&volta_gdp_wmma_kernel<64, 64, 32>, grid, dim3(128),
                         22528, nullptr, x.data(), w1.data(), b1.data(),
                         w2.data(), b2.data(), row_scale.data(), out.data(), M,
                         K, N);
    // The status is read after every launch, so a failure stops the timing at once.
    if (cudaGetLastError() != cudaSuccess) {
      state.SkipWithError("launch failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  // Counts 2·M·N·K per iteration; for 256 in each dimension that is 33554432.
  state.SetItemsProcessed(state.iterations() * 2 * int64_t{M} * N * K);
}
BENCHMARK(BM_GdpWmmaKernel)
    ->Args({256, 256, 256})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
