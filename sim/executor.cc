/*
 * Runs a grid's blocks across host threads. Each worker takes the next block index from a shared
 * atomic counter and runs that block on its own BlockRunner under the default floating-point
 * environment. The first fault stops workers from taking new blocks and is returned as the
 * launch's result. The schedule seed and block parallelism are process-wide settings, read again
 * at each launch.
 */
#include "sim/executor.h"

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "sim/block.h"

namespace sim {
namespace {

std::atomic<uint64_t> schedule_seed{0};
std::atomic<int> block_parallelism{0};  // 0: the hardware's concurrency

// The device rounds to nearest even and keeps subnormals whatever the host
// thread was set to (an XLA host flushes denormals in its threads).
class DeviceFloatingPoint {
 public:
  // The destructor restores the saved environment, so the calling thread, which runs blocks too,
  // gets its own mode back.
  DeviceFloatingPoint() {
    std::fegetenv(&saved_);
    std::fesetenv(FE_DFL_ENV);
  }
  ~DeviceFloatingPoint() { std::fesetenv(&saved_); }

 private:
  std::fenv_t saved_;
};

int HostThreads() {
  const int set = block_parallelism.load(std::memory_order_relaxed);
  if (set > 0) return set;
  // hardware_concurrency may return 0; max keeps at least one worker.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::string RunGrid(Invoker invoke, void** args, dim3 grid, dim3 block,
                    size_t dynamic_shared_bytes) {
  if (OnDevice()) return "a kernel launched from device code";
  const uint64_t blocks = uint64_t{grid.x} * grid.y * grid.z;
  // An empty grid or block runs nothing and is no fault.
  if (blocks == 0 || uint64_t{block.x} * block.y * block.z == 0) return {};
  const detail::BlockLaunch launch{
      invoke, args, grid, block, dynamic_shared_bytes,
      schedule_seed.load(std::memory_order_relaxed)};

  std::atomic<uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex fault_mutex;
  std::string fault;
  auto work = [&] {
    DeviceFloatingPoint fp;
    detail::BlockRunner runner;
    // Only stops new blocks from being taken; blocks already running finish.
    while (!failed.load(std::memory_order_relaxed)) {
      const uint64_t index = next.fetch_add(1, std::memory_order_relaxed);
      if (index >= blocks) break;
      std::string f = runner.Run(launch, index);
      if (!f.empty()) {
        std::lock_guard lock(fault_mutex);
        // Only the first fault is kept; later ones are dropped.
        if (fault.empty()) fault = std::move(f);
        failed.store(true, std::memory_order_relaxed);
      }
    }
  };

  // Never more workers than blocks: 3 blocks with 8 host threads give 3 workers, 2 helpers plus
  // the caller. blocks is at least 1 here, so workers - 1 cannot wrap.
  const uint64_t workers =
      std::min<uint64_t>(static_cast<uint64_t>(HostThreads()), blocks);
  std::vector<std::thread> helpers;
  helpers.reserve(workers - 1);
  for (uint64_t w = 1; w < workers; ++w) helpers.emplace_back(work);
  work();
  for (std::thread& t : helpers) t.join();
  return fault;
}

void SetScheduleSeed(uint64_t seed) {
  schedule_seed.store(seed, std::memory_order_relaxed);
}

void SetBlockParallelism(int host_threads) {
  // A negative count becomes 0, which means the hardware's concurrency.
  block_parallelism.store(std::max(0, host_threads), std::memory_order_relaxed);
}

}  // namespace sim
