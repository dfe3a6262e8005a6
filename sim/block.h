// One thread block on the CPU device: its threads as fibers, the scheduler
// that runs them until each reaches a synchronisation point, the block
// barrier, warp collectives, and the checks that turn a hang into a fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <vector_types.h>

#include "sim/device_api.h"
#include "sim/fiber.h"
#include "sim/image.h"

namespace sim::detail {

struct BlockLaunch {
  Invoker invoke;
  void** args;
  dim3 grid;
  dim3 block;
  size_t dynamic_shared_bytes;
  uint64_t schedule_seed;
};

// Runs blocks one after another on the calling host thread; keeps its fiber
// stacks and bookkeeping between blocks.
class BlockRunner {
 public:
  BlockRunner();
  ~BlockRunner();
  BlockRunner(const BlockRunner&) = delete;
  BlockRunner& operator=(const BlockRunner&) = delete;

  // Runs block `index` (x fastest) to its end. Returns "" or a device fault.
  std::string Run(const BlockLaunch& launch, uint64_t index);

  // Called on a device fiber of the running block (through device_api.h).
  void SyncThreads();
  void WarpCollective(const WarpCall& call, LaneSlot& mine);
  void* dynamic_shared() const { return shared_; }
  bool on_fiber() const { return current_ >= 0; }
  [[noreturn]] void Fault(const std::string& what);
  std::string DescribeCurrent() const;  // "thread (x,y,z)"

 private:
  enum class State : uint8_t { kReady, kRunning, kAtBarrier, kAtWarp, kExited };
  struct Thread {
    State state;
    uint3 index;
    FiberContext fiber;
    WarpCall call;  // valid while kAtWarp
  };

  static void Entry(transfer_t from);
  void RunCurrent();
  void BeginRunning(int tid);
  // Where the running thread hands over: the next ready thread, which is
  // then marked running, or the host stack if none is ready.
  FiberContext& SwitchTarget();
  void Wait();  // suspends the current thread until it is made ready again
  void MakeReady(int tid);
  int PickReady();
  void Complete(const WarpCall& call, int warp);
  void Record(const std::string& what);  // first fault wins; ends the block
  void Abort();
  std::string Describe(int tid) const;
  std::string Calls(const WarpCall& call) const;  // for fault messages
  std::string DiagnoseDeadlock() const;
  unsigned PresentLanes(int warp) const;

  const BlockLaunch* launch_ = nullptr;
  uint3 block_index_{};
  int thread_count_ = 0;
  std::unique_ptr<StackSet> stacks_;
  std::vector<Thread> threads_;
  std::vector<LaneSlot> slots_;          // per thread, grouped by warp
  std::vector<unsigned> exited_lanes_;   // per warp
  std::vector<unsigned> waiting_lanes_;  // per warp: lanes at a collective
  std::vector<int> ready_;               // ring buffer of thread ids
  size_t ready_head_ = 0;
  size_t ready_count_ = 0;
  uint64_t rng_ = 0;
  int current_ = -1;
  int live_ = 0;
  int at_barrier_ = 0;
  bool aborted_ = false;
  std::string fault_;
  void* shared_ = nullptr;
  FiberContext host_ = HostContext();
};

}  // namespace sim::detail
