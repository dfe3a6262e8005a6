// The executor with small kernels: scheduling at synchronisation points,
// built-in variables, shared memory, warp shuffles and votes, and the faults
// that stand in for hangs and undefined behaviour.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/device.h"
#include "tests/sim/run_kernel.h"

namespace {

using sim_test::RunKernel;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Mask with all 32 bits set, so it names every lane of a warp; the full-warp shuffles, votes and
// syncs below pass it.
constexpr unsigned kFull = 0xffffffffu;

class ExecutorTest : public ::testing::Test {
 protected:
  // Each test may change the schedule seed or the block parallelism, and both would carry into
  // later tests, so both go back to 0, the thread-order, default setting.
  void TearDown() override {
    sim::SetScheduleSeed(0);
    sim::SetBlockParallelism(0);
  }
};

// Each thread publishes its index + 1 in shared memory and reads its
// neighbour's entry.
template <bool kBarrier>
__global__ void NeighbourKernel(int* out) {
  // `shared` is the block's dynamic shared memory, sized by RunKernel's shared_bytes argument
  // (kThreads * sizeof(int) in the test below).
  VOLTA_SIM_DYNAMIC_SHARED(int, shared);
  const int t = static_cast<int>(threadIdx.x);
  const int n = static_cast<int>(blockDim.x);
  shared[t] = t + 1;
  if (kBarrier) __syncthreads();
  // Thread t reads the entry of thread (t + 1) % n, so with the barrier it gets (t + 1) % n + 1;
  // for n = 96, thread 95 wraps to shared[0] and reads 1.
  out[static_cast<int>(blockIdx.x) * n + t] = shared[(t + 1) % n];
}

// Under seed 0, threads run in index order up to their next synchronisation point. Without the
// barrier, thread t reads shared[t + 1] before thread t + 1 has written it. Only thread 95 sees a
// correct value (shared[0] = 1), so `wrong` is 95 for each block; the other seeds must also leave
// at least one stale read.
TEST_F(ExecutorTest, MissingBarrierShowsUnderEveryScheduleAndBarrierFixesIt) {
  constexpr int kBlocks = 4, kThreads = 96;
  for (uint64_t seed : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    sim::SetScheduleSeed(seed);
    // Both buffers are indexed as block * kThreads + thread, matching the kernel's write to out.
    std::vector<int> with(kBlocks * kThreads), without(kBlocks * kThreads);
    ASSERT_EQ(RunKernel<&NeighbourKernel<true>>(kBlocks, kThreads,
                                                kThreads * sizeof(int),
                                                with.data()),
              "");
    ASSERT_EQ(RunKernel<&NeighbourKernel<false>>(kBlocks, kThreads,
                                                 kThreads * sizeof(int),
                                                 without.data()),
              "");
    for (int b = 0; b < kBlocks; ++b) {
      int wrong = 0;
      for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(with[b * kThreads + t], (t + 1) % kThreads + 1);
        wrong += without[b * kThreads + t] != (t + 1) % kThreads + 1;
      }
      EXPECT_GT(wrong, 0) << "block " << b;
    }
  }
}

// Every block declares the same 64-int static array and reads it back reversed after the barrier,
// so block b, thread t must see b * 1000 + 63 - t (block 2, thread 0 reads 2063).
__global__ void StaticSharedKernel(int* out) {
  __shared__ int partial[64];
  const int t = static_cast<int>(threadIdx.x);
  partial[t] = static_cast<int>(blockIdx.x) * 1000 + t;
  __syncthreads();
  out[static_cast<int>(blockIdx.x) * 64 + t] = partial[63 - t];
}

// With eight blocks running at once, a shared array common to concurrent blocks would mix values
// from different b * 1000 ranges into the result.
TEST_F(ExecutorTest, StaticSharedMemoryBelongsToTheBlockWhileBlocksRunInParallel) {
  sim::SetBlockParallelism(8);
  constexpr int kBlocks = 200;
  std::vector<int> out(kBlocks * 64);
  ASSERT_EQ(RunKernel<&StaticSharedKernel>(kBlocks, 64, 0, out.data()), "");
  for (int b = 0; b < kBlocks; ++b) {
    for (int t = 0; t < 64; ++t) ASSERT_EQ(out[b * 64 + t], b * 1000 + 63 - t);
  }
}

// One record per device thread of the built-in variables it saw and whether sim::OnDevice was
// true.
struct Seen {
  uint3 thread, block;
  dim3 block_dim, grid_dim;
  bool on_device;
};

__global__ void BuiltinsKernel(Seen* seen) {
  // Linear block index with x fastest: in a 3x2x2 grid, block (1,1,1) is 1 + 3 * (1 + 2 * 1) = 10.
  const unsigned block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  const unsigned threads = blockDim.x * blockDim.y * blockDim.z;
  // Linear thread index with x fastest: in a 4x2x3 block, thread (1,1,1) is 1 + 4 * (1 + 2 * 1) =
  // 13, so it writes slot 10 * 24 + 13.
  const unsigned thread = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  __syncthreads();  // the variables must survive a switch
  seen[block * threads + thread] = {threadIdx, blockIdx, blockDim, gridDim,
                                    sim::OnDevice()};
}

// The same kernel runs once serially (parallelism 1) and once with parallelism 8, so the built-ins
// are checked with and without blocks running side by side.
TEST_F(ExecutorTest, EveryThreadSeesItsOwnIndicesInSerialAndParallelRuns) {
  const dim3 grid(3, 2, 2), block(4, 2, 3);
  for (int parallelism : {1, 8}) {
    sim::SetBlockParallelism(parallelism);
    // 12 blocks of 24 threads each.
    std::vector<Seen> seen(12 * 24);
    ASSERT_EQ(RunKernel<&BuiltinsKernel>(grid, block, 0, seen.data()), "");
    int i = 0;
    // The nesting order bz, by, bx, tz, ty, tx is the kernel's linear order, so i walks seen from
    // first slot to last.
    for (unsigned bz = 0; bz < 2; ++bz)
      for (unsigned by = 0; by < 2; ++by)
        for (unsigned bx = 0; bx < 3; ++bx)
          for (unsigned tz = 0; tz < 3; ++tz)
            for (unsigned ty = 0; ty < 2; ++ty)
              for (unsigned tx = 0; tx < 4; ++tx, ++i) {
                const Seen& s = seen[static_cast<size_t>(i)];
                ASSERT_TRUE(s.on_device);
                EXPECT_EQ(s.thread.x, tx);
                EXPECT_EQ(s.thread.y, ty);
                EXPECT_EQ(s.thread.z, tz);
                EXPECT_EQ(s.block.x, bx);
                EXPECT_EQ(s.block.y, by);
                EXPECT_EQ(s.block.z, bz);
                // Each dimension is below 10, so packing x, y and z as decimal digits gives 423
                // for the 4x2x3 block and 322 for the 3x2x2 grid.
                EXPECT_EQ(s.block_dim.x * 100 + s.block_dim.y * 10 + s.block_dim.z, 423u);
                EXPECT_EQ(s.grid_dim.x * 100 + s.grid_dim.y * 10 + s.grid_dim.z, 322u);
              }
  }
  // Once RunKernel has returned, the host thread no longer counts as on the device.
  EXPECT_FALSE(sim::OnDevice());
}

// The order in which threads pass two points, one before and one after a
// barrier.
__global__ void ArrivalKernel(int* order, int* counter) {
  const int t = static_cast<int>(threadIdx.x);
  // Each thread takes the next counter value as its arrival rank before the barrier, and again
  // after it in the second half of order.
  order[t] = (*counter)++;
  __syncthreads();
  order[static_cast<int>(blockDim.x) + t] = (*counter)++;
}

// Under seed 0, thread t arrives t-th before the barrier and (64 + t)-th after it, so order is
// exactly 0..127.
TEST_F(ExecutorTest, ScheduleIsThreadOrderByDefaultAndAFixedShufflePerSeed) {
  auto run = [](uint64_t seed) {
    sim::SetScheduleSeed(seed);
    std::vector<int> order(128);
    int counter = 0;
    EXPECT_EQ(RunKernel<&ArrivalKernel>(1, 64, 0, order.data(), &counter), "");
    return order;
  };
  std::vector<int> in_order(128);
  for (int i = 0; i < 128; ++i) in_order[i] = i;
  EXPECT_EQ(run(0), in_order);
  // Seed 7 must change the order, give the same order on a second run and differ from seed 8.
  const std::vector<int> a = run(7);
  EXPECT_NE(a, in_order);
  EXPECT_EQ(run(7), a);
  EXPECT_NE(run(8), a);
}

__global__ void ShuffleKernel(int* out, float* out_f, double* out_d,
                              __half* out_h) {
  const int lane = static_cast<int>(threadIdx.x);
  int sum = lane;
  // Butterfly reduction over xor distances 16, 8, 4, 2, 1: every lane ends with 0 + 1 + ... + 31 =
  // 496.
  for (int k = 16; k >= 1; k /= 2) sum += __shfl_xor_sync(kFull, sum, k);
  out[0 * 32 + lane] = sum;
  // Every lane reads lane 7's value of lane * 10, which is 70.
  out[1 * 32 + lane] = __shfl_sync(kFull, lane * 10, 7);
  // Width 8: the last lane of each 8-lane segment (l % 8 == 7) has no lane below it in the segment
  // and keeps its own value.
  out[2 * 32 + lane] = __shfl_down_sync(kFull, lane, 1, 8);
  // Width 16, delta 2: the first two lanes of each 16-lane segment have no source and keep their
  // own value.
  out[3 * 32 + lane] = __shfl_up_sync(kFull, lane, 2, 16);
  out[4 * 32 + lane] = __shfl_xor_sync(kFull, lane, 16, 16);
  // The source lane wraps within the 8-lane segment: lane 6 reads (6 + 3) & 7 = 1, and lane 13
  // reads 8 | 0 = 8.
  out[5 * 32 + lane] = __shfl_sync(kFull, lane, lane + 3, 8);
  // Bits for lanes 0, 3, ..., 30 are set; each lane gets the same 32-bit word.
  out[6 * 32 + lane] = static_cast<int>(__ballot_sync(kFull, lane % 3 == 0));
  // lane < 40 holds for all lanes (1), lane 31 exists (2), and lane < 31 fails for lane 31 (0), so
  // every lane writes 3.
  out[7 * 32 + lane] = __all_sync(kFull, lane < 40) + 2 * __any_sync(kFull, lane == 31) +
                       4 * __all_sync(kFull, lane < 31);
  int half_warp = lane;
  // Only lanes 0-15 take part under mask 0x0000ffff and swap with lane ^ 8; lanes 16-31 keep their
  // own index.
  if (lane < 16) half_warp = __shfl_xor_sync(0x0000ffffu, lane, 8);
  out[8 * 32 + lane] = half_warp;
  out_f[lane] = __shfl_xor_sync(kFull, 0.5f * static_cast<float>(lane), 1);
  // Every lane reads lane 3's 1 / (3 + 1) = 0.25, which is exact in double.
  out_d[lane] = __shfl_sync(kFull, 1.0 / (lane + 1), 3);
  out_h[lane] = __shfl_xor_sync(kFull, __int2half_rn(lane), 3);
}

TEST_F(ExecutorTest, ShufflesAndVotesFollowTheWarpSemantics) {
  std::vector<int> out(9 * 32);
  std::vector<float> out_f(32);
  std::vector<double> out_d(32);
  std::vector<__half> out_h(32);
  ASSERT_EQ(RunKernel<&ShuffleKernel>(1, 32, 0, out.data(), out_f.data(),
                                      out_d.data(), out_h.data()),
            "");
  // Expected ballot: bits 0, 3, 6, ..., 30.
  unsigned ballot = 0;
  for (int l = 0; l < 32; l += 3) ballot |= 1u << l;
  for (int l = 0; l < 32; ++l) {
    SCOPED_TRACE(l);
    EXPECT_EQ(out[0 * 32 + l], 496);
    EXPECT_EQ(out[1 * 32 + l], 70);
    EXPECT_EQ(out[2 * 32 + l], l % 8 == 7 ? l : l + 1);
    EXPECT_EQ(out[3 * 32 + l], l % 16 < 2 ? l : l - 2);
    // Width 16: the upper segment reads the lower one, not the reverse.
    EXPECT_EQ(out[4 * 32 + l], l < 16 ? l : l - 16);
    EXPECT_EQ(out[5 * 32 + l], (l & ~7) | ((l + 3) & 7));
    EXPECT_EQ(static_cast<unsigned>(out[6 * 32 + l]), ballot);
    EXPECT_EQ(out[7 * 32 + l], 3);
    EXPECT_EQ(out[8 * 32 + l], l < 16 ? l ^ 8 : l);
    EXPECT_EQ(out_f[l], 0.5f * static_cast<float>(l ^ 1));
    EXPECT_EQ(out_d[l], 0.25);
    EXPECT_EQ(__half2float(out_h[l]), static_cast<float>(l ^ 3));
  }
}

__global__ void SharedContentsKernel(unsigned char* out, uintptr_t* address) {
  VOLTA_SIM_DYNAMIC_SHARED(unsigned char, shared);
  *address = reinterpret_cast<uintptr_t>(shared);
  for (int i = 0; i < 40; ++i) out[i] = shared[i];
}

TEST_F(ExecutorTest, DynamicSharedMemoryIsAlignedAndStartsAsNaNBytes) {
  std::vector<unsigned char> out(40);
  // Starts at 1, so a kernel that never stored the address fails the % 128 check.
  uintptr_t address = 1;
  ASSERT_EQ(RunKernel<&SharedContentsKernel>(1, 1, 40, out.data(), &address), "");
  EXPECT_EQ(address % 128, 0u);
  // Every byte is 0xff, so an int read from unwritten shared memory is -1.
  EXPECT_EQ(out, std::vector<unsigned char>(40, 0xff));
}

#if defined(__SANITIZE_ADDRESS__)
// Writes one byte at `index` of a 24-byte dynamic shared buffer.
__global__ void WriteSharedAt(int index) {
  VOLTA_SIM_DYNAMIC_SHARED(char, shared);
  shared[index] = 1;
}

TEST(ExecutorDeathTest, WritingOneBytePastDynamicSharedMemoryIsCaught) {
  EXPECT_EQ(RunKernel<&WriteSharedAt>(1, 1, 24, 23), "");
  // Index 23 is the last valid byte; index 24 must be caught by AddressSanitizer as a heap buffer
  // overflow, so the buffer holds exactly the 24 bytes asked for.
  EXPECT_DEATH(RunKernel<&WriteSharedAt>(1, 1, 24, 24), "heap-buffer-overflow");
}
#endif

// Kernels that a GPU would hang on or leave undefined.
__global__ void ExitBeforeBarrier() {
  // Threads 32-63 leave while threads 0-31 wait at the barrier for them.
  if (threadIdx.x >= 32) return;
  __syncthreads();
}
__global__ void BarrierAgainstSyncwarp() {
  // Lanes 0-15 of each warp wait at __syncthreads while lanes 16-31 wait at a full-mask __syncwarp
  // that needs lanes 0-15.
  if (threadIdx.x % 32 < 16) {
    __syncthreads();
  } else {
    __syncwarp();
  }
}
__global__ void ShuffleNamesExitedLane() {
  // Lane 5 leaves; the rest shuffle with a mask that still names lane 5.
  if (threadIdx.x == 5) return;
  (void)__shfl_xor_sync(kFull, 1, 1);
}
__global__ void MaskWithoutOwnLane() {
  // Bit 0 of the mask is clear, yet thread 0 is the caller.
  if (threadIdx.x == 0) __syncwarp(0xfffffffeu);
}
__global__ void ShuffleReadsOutsideMask() {
  // Lanes 0-15 shuffle under mask 0x0000ffff, but xor 16 makes them read lanes 16-31.
  if (threadIdx.x < 16) (void)__shfl_xor_sync(0x0000ffffu, 1, 16);
}
// Run with 48 threads, the second warp has only lanes 0-15, and the full mask names lanes 16-31.
__global__ void SyncwarpInPartialWarp() { __syncwarp(); }
__global__ void ShuffleWidthNotPowerOfTwo() { (void)__shfl_xor_sync(kFull, 1, 1, 3); }
// Lanes 0-15 wait at __syncwarp and lanes 16-31 at a shuffle, both with full masks, so neither
// collective can complete.
__global__ void MismatchedCollectives() {
  if (threadIdx.x < 16) {
    __syncwarp();
  } else {
    (void)__shfl_xor_sync(kFull, 1, 1);
  }
}

TEST_F(ExecutorTest, HangsAndUndefinedCollectivesAreReportedAsFaults) {
  struct Case {
    const char* name;
    sim::Invoker invoke;
    unsigned threads;
    const char* fault;
  };
  const Case cases[] = {
      {"exit before barrier", &sim::Invoke<&ExitBeforeBarrier>, 64,
       "barrier divergence: thread (0,0,0) waits at __syncthreads, which thread "
       "(32,0,0) has exited"},
      {"barrier against syncwarp", &sim::Invoke<&BarrierAgainstSyncwarp>, 64,
       "waits at __syncwarp (mask 0xffffffff) for lane 0, which waits at "
       "__syncthreads"},
      {"shuffle names exited lane", &sim::Invoke<&ShuffleNamesExitedLane>, 32,
       "lane 5, which has exited"},
      {"mask without own lane", &sim::Invoke<&MaskWithoutOwnLane>, 32,
       "thread (0,0,0) calls __syncwarp with mask 0xfffffffe, which leaves out "
       "its own lane 0"},
      {"shuffle reads outside mask", &sim::Invoke<&ShuffleReadsOutsideMask>, 32,
       "and reads lane 16, which is outside the mask"},
      {"partial warp", &sim::Invoke<&SyncwarpInPartialWarp>, 48,
       "calls __syncwarp with mask 0xffffffff naming lane 16, which is not a "
       "thread of the block"},
      {"width", &sim::Invoke<&ShuffleWidthNotPowerOfTwo>, 32,
       "width 3, which is not a power of two"},
      {"mismatched collectives", &sim::Invoke<&MismatchedCollectives>, 32,
       "waits at __syncwarp (mask 0xffffffff) for lane 16, which waits at "
       "__shfl_xor_sync (mask 0xffffffff)"},
  };
  for (const Case& c : cases) {
    for (uint64_t seed : {0u, 5u}) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      sim::SetScheduleSeed(seed);
      // The kernels take no parameters, so no argument array is passed; three blocks run, and each
      // fault must name the failing block first.
      const std::string fault = sim::RunGrid(c.invoke, nullptr, 3, c.threads, 0);
      EXPECT_THAT(fault, StartsWith("block ("));
      EXPECT_THAT(fault, HasSubstr(c.fault));
    }
  }
  // The executor is fine afterwards.
  std::vector<int> out(64);
  // A normal kernel still runs with no fault after all of the above, so a fault does not leave the
  // executor stuck.
  EXPECT_EQ(RunKernel<&NeighbourKernel<true>>(1, 64, 64 * sizeof(int), out.data()), "");
}

__global__ void CountThenFaultInFirstBlock(std::atomic<int>* blocks_run) {
  // One count per block, from thread 0.
  if (threadIdx.x == 0) blocks_run->fetch_add(1);
  // In block 0 only, thread 1 leaves before the barrier that thread 0 waits at.
  if (blockIdx.x == 0 && threadIdx.x == 1) return;
  __syncthreads();
}

TEST_F(ExecutorTest, NoBlockStartsAfterAFault) {
  // Parallelism 1 runs blocks one at a time, so block 0 faults while no other block has started.
  sim::SetBlockParallelism(1);
  std::atomic<int> blocks_run{0};
  const std::string fault =
      RunKernel<&CountThenFaultInFirstBlock>(1000, 32, 0, &blocks_run);
  EXPECT_THAT(fault, StartsWith("block (0,0,0): barrier divergence"));
  // Only block 0 counted; none of the other 999 blocks may start after its fault.
  EXPECT_EQ(blocks_run.load(), 1);
}

}  // namespace
