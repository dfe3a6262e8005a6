// VoltaWmma from many host threads at once: the per-device tables are read
// and written whole, and no thread launches a raising instance on a device
// before that instance's raise there has completed (the CPU device refuses a
// launch above the kernel's current maximum, so an early launch shows as a
// failed call). Also run under ThreadSanitizer.
#include <atomic>
#include <barrier>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <cuda_fp16.h>
#include <gtest/gtest.h>

#include "sim/driver.h"
#include "tests/ffi/call_frame.h"
#include "volta_wmma/volta_wmma.h"

namespace volta::test {
namespace {

constexpr int kThreads = 16;
constexpr int kOptinAttribute = 97;  // cudaDevAttrMaxSharedMemoryPerBlockOptin

struct Tiles {
  int64_t d, block_q, block_k;
};
// The three instances above 48 KB: <32,128,32>, <32,128,64>, <64,64,64>.
constexpr Tiles kRaising[] = {{32, 128, 32}, {32, 128, 64}, {64, 64, 64}};

class VoltaWmmaConcurrentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::DeviceConfig device = sim::DeviceConfigFor(7, 5);
    device.max_shared_per_block_optin = 96 * 1024;
    sim::ConfigureDevices(
        std::vector<sim::DeviceConfig>(sim::kMaxDevices, device));
    sim::SetDryRun(true);
    sim::ResetCounters();
  }
  void TearDown() override { sim::SetDryRun(false); }

  // Runs `calls` calls on each of kThreads threads, all released at once;
  // thread t works on device `first_device + t % 2`, made current first.
  // Returns the messages of the calls that failed.
  static std::vector<std::string> RunThreads(int first_device, int calls,
                                             bool alternate) {
    std::barrier start(kThreads);
    std::vector<std::vector<std::string>> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const int device = first_device + t % 2;
        sim::SetCurrentDevice(device);
        __half h[8];
        unsigned char mask[8];
        start.arrive_and_wait();
        for (int i = 0; i < calls; ++i) {
          const Tiles& tiles = kRaising[alternate ? (t + i) % 3 : 1];
          CallFrame f;
          f.Arg(XLA_FFI_DataType_F16, h, {1, 2, 130, tiles.d})
              .Arg(XLA_FFI_DataType_F16, h, {1, 2, 70, tiles.d})
              .Arg(XLA_FFI_DataType_F16, h, {1, 2, 70, tiles.d})
              .Arg(XLA_FFI_DataType_F16, h, {2, 130, 70})
              .Arg(XLA_FFI_DataType_U8, mask, {1, 70})
              .Ret(XLA_FFI_DataType_F16, h, {1, 2, 130, tiles.d})
              .Attr("block_k", tiles.block_k)
              .Attr("block_q", tiles.block_q)
              .Attr("scale", 0.125f)
              .DeviceOrdinal(device);
          const Outcome o = f.Call(VoltaWmma);
          if (o.status != 0) failures[t].push_back(o.message);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    std::vector<std::string> all;
    for (auto& f : failures) all.insert(all.end(), f.begin(), f.end());
    return all;
  }
};

TEST_F(VoltaWmmaConcurrentTest, FirstCallsOfOneInstanceRaiseOncePerDevice) {
  EXPECT_TRUE(RunThreads(0, 20, /*alternate=*/false).empty());
  EXPECT_EQ(sim::Launches(), kThreads * 20);
  EXPECT_EQ(sim::FuncSetAttributeCalls(), 2);
  for (int device : {0, 1}) {
    // Concurrent first callers may each query; later calls never do.
    EXPECT_GE(sim::AttributeQueries(device, kOptinAttribute), 1);
    EXPECT_LE(sim::AttributeQueries(device, kOptinAttribute), kThreads / 2);
  }
}

TEST_F(VoltaWmmaConcurrentTest, AlternatingInstancesNeverLaunchBeforeTheirRaise) {
  // Only a kernel's first raise on a device leaves a window (a raise, once
  // made, stays), so each round takes two devices no call has used yet.
  for (int first = 2; first + 1 < sim::kMaxDevices; first += 2) {
    SCOPED_TRACE(testing::Message() << "devices " << first << ", " << first + 1);
    const std::vector<std::string> failures =
        RunThreads(first, 30, /*alternate=*/true);
    EXPECT_TRUE(failures.empty()) << failures.size()
                                  << " calls failed, first: " << failures.front();
  }
  EXPECT_EQ(sim::Launches(), 7 * kThreads * 30);
  EXPECT_GE(sim::FuncSetAttributeCalls(), 7 * 2 * 3);
}

}  // namespace
}  // namespace volta::test
