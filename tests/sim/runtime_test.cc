// The runtime stand-in as the test's own instance sees it, and the driver
// behind it: launch checks in the real runtime's order and codes, last-error
// semantics, configurations, device attributes and counters.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/cuda_entry_points.h"
#include "sim/device_api.h"
#include "sim/driver.h"
#include "sim/image.h"

// Heap allocations made by the calling thread, for the allocation-free host
// path.
thread_local int allocations = 0;

// Counts every heap allocation of the calling thread. Asking for 0 bytes is turned into 1, so
// malloc returns a pointer that can be freed. A failure throws bad_alloc, as operator new must.
void* operator new(size_t size) {
  ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

// Sum of the `add` arguments over all device threads that ran; the fixture zeroes it before each
// test.
std::atomic<int> runs{0};

// Kernels that only count the device threads that ran them.
void Sm70Kernel(int add) { runs.fetch_add(add, std::memory_order_relaxed); }
// Same body as Sm70Kernel; the two differ only in the image that registers them.
void Sm75Kernel(int add) { runs.fetch_add(add, std::memory_order_relaxed); }
void MissingKernel(int) {}    // registered, but its image lacks its code
void BadImageKernel(int) {}   // registered with an image of the wrong magic
void UnregisteredKernel(int) {}
// Reports a device fault from inside the kernel; the launch itself still succeeds (see
// DeviceFaultIsKeptForTheTestNotReturnedByTheLaunch).
void FaultingKernel(int) { sim::detail::Fault("lane fell off the warp"); }

// A kernel's host address is the key for registration, launch and attribute calls.
const void* Fn(void (*f)(int)) { return reinterpret_cast<const void*>(f); }

// Binds f's host address to the kernel named `name` in the image behind `handle`.
void Register(void** handle, void (*f)(int), const char* name) {
  __cudaRegisterFunction(handle, static_cast<const char*>(Fn(f)),
                         const_cast<char*>(name), name, -1, nullptr, nullptr,
                         nullptr, nullptr, nullptr);
}

// The arch-70 image holds only "sm70", so "not_in_image" has no code in it.
const sim::ImageKernel kSm70Code[] = {{"sm70", &sim::Invoke<&Sm70Kernel>}};
const sim::ImageKernel kSm75Code[] = {
    {"sm75", &sim::Invoke<&Sm75Kernel>},
    {"faulting", &sim::Invoke<&FaultingKernel>}};
sim::Image sm70_image{sim::kImageMagic, 70, kSm70Code, 1};
// Two entries: "sm75" and "faulting".
sim::Image sm75_image{sim::kImageMagic, 75, kSm75Code, 2};
// Its magic differs from sim::kImageMagic; the tests expect launches through it to fail with
// cudaErrorInvalidKernelImage.
sim::Image bad_image{0x12345678, 75, kSm75Code, 1};

// Registration at static initialisation, before any test. BadImageKernel is registered under
// "sm75", a name that exists in sm75_image, so its failure comes from the image's magic, not from
// a missing name.
const bool registered = [] {
  void** h70 = __cudaRegisterFatBinary(&sm70_image);
  Register(h70, &Sm70Kernel, "sm70");
  Register(h70, &MissingKernel, "not_in_image");
  __cudaRegisterFatBinaryEnd(h70);
  void** h75 = __cudaRegisterFatBinary(&sm75_image);
  Register(h75, &Sm75Kernel, "sm75");
  Register(h75, &FaultingKernel, "faulting");
  __cudaRegisterFatBinaryEnd(h75);
  void** bad = __cudaRegisterFatBinary(&bad_image);
  Register(bad, &BadImageKernel, "sm75");
  __cudaRegisterFatBinaryEnd(bad);
  return true;
}();

class RuntimeTest : public ::testing::Test {
 protected:
  // One 7.5 device, current device 0, real runs and cleared counters, last error and run count, so
  // each test starts from the same state.
  void SetUp() override {
    sim::ConfigureDevices({sim::DeviceConfigFor(7, 5)});
    sim::SetCurrentDevice(0);
    sim::SetDryRun(false);
    sim::ResetCounters();
    (void)cudaGetLastError();
    runs = 0;
  }
  void TearDown() override {
    // Every test must pop all configurations it pushed and take any device fault it caused;
    // "sim_runtime_test" picks out this test binary's own runtime instance.
    EXPECT_EQ(sim::PendingConfigurations("sim_runtime_test"), 0);
    EXPECT_EQ(sim::TakeDeviceFault(), "");
  }

  static cudaError_t Launch(const void* func, dim3 grid, dim3 block,
                            size_t shared = 0, int add = 1) {
    // The single int parameter of every kernel here; the stream is null.
    void* args[] = {&add};
    return cudaLaunchKernel(func, grid, block, args, shared, nullptr);
  }
};

struct LaunchCase {
  const char* what;
  const void* func;
  dim3 grid, block;
  size_t shared;
  cudaError_t expected;
};

TEST_F(RuntimeTest, LaunchChecksInTheRuntimesOrder) {
  const void* sm70 = Fn(&Sm70Kernel);
  const void* sm75 = Fn(&Sm75Kernel);
  // One byte over the 48 KiB default limit on dynamic shared memory.
  const size_t over = 48 * 1024 + 1;
  // A 7.0 device, so the sm75 code has no image that can run on it.
  sim::ConfigureDevices({sim::DeviceConfigFor(7, 0)});
  const LaunchCase cases[] = {
      {"null function first", nullptr, dim3(0), dim3(0), over,
       cudaErrorInvalidDeviceFunction},
      {"unregistered function first", Fn(&UnregisteredKernel), dim3(0),
       dim3(0), over, cudaErrorInvalidDeviceFunction},
      {"zero grid before shared memory", sm75, dim3(0), dim3(1), over,
       cudaErrorInvalidConfiguration},
      {"zero block y", sm70, dim3(1), dim3(1, 0), 0,
       cudaErrorInvalidConfiguration},
      {"block x over 1024", sm70, dim3(1), dim3(1025), 0,
       cudaErrorInvalidConfiguration},
      {"block z over 64", sm70, dim3(1), dim3(1, 1, 65), 0,
       cudaErrorInvalidConfiguration},
      {"over 1024 threads", sm70, dim3(1), dim3(32, 33), 0,
       cudaErrorInvalidConfiguration},
      {"grid y over 65535", sm70, dim3(1, 65536), dim3(1), 0,
       cudaErrorInvalidConfiguration},
      {"grid z over 65535", sm70, dim3(1, 1, 65536), dim3(1), 0,
       cudaErrorInvalidConfiguration},
      {"image before shared memory", sm75, dim3(1), dim3(1), over,
       cudaErrorNoKernelImageForDevice},
      {"shared memory over the function's limit", sm70, dim3(1), dim3(1),
       over, cudaErrorInvalidValue},
      {"sm_75 code on 7.0", sm75, dim3(1), dim3(1), 0,
       cudaErrorNoKernelImageForDevice},
      {"image with the wrong magic", Fn(&BadImageKernel), dim3(1), dim3(1), 0,
       cudaErrorInvalidKernelImage},
      {"code missing from the image", Fn(&MissingKernel), dim3(1), dim3(1), 0,
       cudaErrorInvalidDeviceFunction},
      {"largest valid launch", sm70, dim3(2, 3, 1), dim3(32, 4, 8), 48 * 1024,
       cudaSuccess},
  };
  for (const LaunchCase& c : cases) {
    SCOPED_TRACE(c.what);
    runs = 0;
    EXPECT_EQ(Launch(c.func, c.grid, c.block, c.shared), c.expected);
    // Peek returns the error and keeps it; the first get returns it and clears it, so the second
    // get sees success.
    EXPECT_EQ(cudaPeekAtLastError(), c.expected);
    EXPECT_EQ(cudaGetLastError(), c.expected);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    // For the largest valid launch: 2 * 3 * 1 blocks of 32 * 4 * 8 = 1024 threads, so 6144 runs.
    const int threads = c.grid.x * c.grid.y * c.grid.z * c.block.x *
                        c.block.y * c.block.z;
    EXPECT_EQ(runs, c.expected == cudaSuccess ? threads : 0);
  }
  // Only the one successful launch is counted; rejected launches are not.
  EXPECT_EQ(sim::Launches(), 1);
}

// By these cases, code runs only on a device with the same major version and a minor version at
// least the image's: sm70 runs on 7.0, 7.2 and 7.5, sm75 only on 7.5, and neither on 8.0 or 6.1.
TEST_F(RuntimeTest, ImageArchitectureAgainstDevice) {
  struct Case {
    int major, minor;
    bool sm70_runs, sm75_runs;
  } cases[] = {{7, 0, true, false}, {7, 2, true, false}, {7, 5, true, true},
               {8, 0, false, false}, {6, 1, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    sim::ConfigureDevices({sim::DeviceConfigFor(c.major, c.minor)});
    auto expect = [](bool runs) {
      return runs ? cudaSuccess : cudaErrorNoKernelImageForDevice;
    };
    EXPECT_EQ(Launch(Fn(&Sm70Kernel), dim3(1), dim3(1)), expect(c.sm70_runs));
    EXPECT_EQ(Launch(Fn(&Sm75Kernel), dim3(1), dim3(1)), expect(c.sm75_runs));
    (void)cudaGetLastError();
  }
}

TEST_F(RuntimeTest, LaunchGoesToTheCallingThreadsCurrentDevice) {
  sim::ConfigureDevices({sim::DeviceConfigFor(7, 0), sim::DeviceConfigFor(7, 5)});
  EXPECT_EQ(cudaSetDevice(1), cudaSuccess);
  EXPECT_EQ(Launch(Fn(&Sm75Kernel), dim3(1), dim3(1)), cudaSuccess);
  EXPECT_EQ(sim::LastLaunch()->device, 1);
  // A new thread starts at device 0, the 7.0 device, so the same sm75 launch finds no image there.
  std::thread([] {
    int device = -1;
    EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
    EXPECT_EQ(device, 0);
    EXPECT_EQ(Launch(Fn(&Sm75Kernel), dim3(1), dim3(1)),
              cudaErrorNoKernelImageForDevice);
  }).join();
  // With two devices, ordinal 2 is invalid; the failed call leaves the current device at 1.
  EXPECT_EQ(cudaSetDevice(2), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
  int device = -1;
  EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
  EXPECT_EQ(device, 1);
}

TEST_F(RuntimeTest, DynamicSharedMemoryLimitPerFunctionAndDevice) {
  // Device 0 is 7.5, with an opt-in limit of 65536 bytes, and device 1 is 7.0, with 98304 (see
  // DeviceAttributes).
  sim::ConfigureDevices({sim::DeviceConfigFor(7, 5), sim::DeviceConfigFor(7, 0)});
  const void* f = Fn(&Sm70Kernel);
  const void* other = Fn(&Sm75Kernel);

  // A raise above the device's opt-in limit fails and changes nothing.
  EXPECT_EQ(cudaFuncSetAttribute(f, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                 65536 + 1),
            cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  // 49153 is one byte over the 48 KiB default, which the failed raise left in place.
  EXPECT_EQ(Launch(f, dim3(1), dim3(1), 49153), cudaErrorInvalidValue);
  (void)cudaGetLastError();

  EXPECT_EQ(cudaFuncSetAttribute(f, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                 65536),
            cudaSuccess);
  EXPECT_EQ(Launch(f, dim3(1), dim3(1), 65536), cudaSuccess);
  EXPECT_EQ(Launch(f, dim3(1), dim3(1), 65537), cudaErrorInvalidValue);
  // Other functions and other devices keep the 48 KiB default.
  EXPECT_EQ(Launch(other, dim3(1), dim3(1), 49153), cudaErrorInvalidValue);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  EXPECT_EQ(Launch(f, dim3(1), dim3(1), 49153), cudaErrorInvalidValue);
  // Up to device 1's opt-in limit of 98304.
  EXPECT_EQ(cudaFuncSetAttribute(f, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                 98304),
            cudaSuccess);
  EXPECT_EQ(Launch(f, dim3(1), dim3(1), 98304), cudaSuccess);
  (void)cudaGetLastError();

  // The raise outlives a reconfiguration but not the new device's limit.
  sim::ConfigureDevices({sim::DeviceConfigFor(7, 5), sim::DeviceConfigFor(7, 5)});
  // Device 1 is now 7.5: f's 98304 raise is kept, but the device caps it at 65536.
  EXPECT_EQ(Launch(f, dim3(1), dim3(1), 65536), cudaSuccess);
  EXPECT_EQ(Launch(f, dim3(1), dim3(1), 65537), cudaErrorInvalidValue);
  (void)cudaGetLastError();

  // f had three calls, the failed first one included, so failed calls are counted too.
  EXPECT_EQ(sim::FuncSetAttributeCalls(f), 3);
  EXPECT_EQ(sim::FuncSetAttributeCalls(other), 0);
  EXPECT_EQ(sim::FuncSetAttributeCalls(), 3);
}

TEST_F(RuntimeTest, FuncSetAttributeRecordsItsOwnResult) {
  const void* f = Fn(&Sm75Kernel);
  // Success clears an error left by an earlier call.
  EXPECT_EQ(Launch(f, dim3(0), dim3(1)), cudaErrorInvalidConfiguration);
  EXPECT_EQ(cudaFuncSetAttribute(f, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                 1024),
            cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);

  struct Case {
    const char* what;
    const void* func;
    cudaFuncAttribute attr;
    int value;
    cudaError_t expected;
  } cases[] = {
      {"negative size", f, cudaFuncAttributeMaxDynamicSharedMemorySize, -1,
       cudaErrorInvalidValue},
      {"carveout", f, cudaFuncAttributePreferredSharedMemoryCarveout, 50,
       cudaSuccess},
      {"carveout over 100", f, cudaFuncAttributePreferredSharedMemoryCarveout,
       101, cudaErrorInvalidValue},
      {"unregistered", Fn(&UnregisteredKernel),
       cudaFuncAttributeMaxDynamicSharedMemorySize, 0,
       cudaErrorInvalidDeviceFunction},
      {"null", nullptr, cudaFuncAttributeMaxDynamicSharedMemorySize, 0,
       cudaErrorInvalidDeviceFunction},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cudaFuncSetAttribute(c.func, c.attr, c.value), c.expected);
    EXPECT_EQ(cudaGetLastError(), c.expected);
  }

  // Setting an attribute loads the function for the device.
  sim::ConfigureDevices({sim::DeviceConfigFor(7, 0)});
  // On a 7.0 device the sm75 function has no loadable image, so even setting an attribute of 0
  // fails.
  EXPECT_EQ(cudaFuncSetAttribute(f, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                 0),
            cudaErrorNoKernelImageForDevice);
  EXPECT_EQ(cudaGetLastError(), cudaErrorNoKernelImageForDevice);
}

TEST_F(RuntimeTest, ConfigurationsAreAStackPerThread) {
  dim3 grid, block;
  size_t shared = 0;
  cudaStream_t stream = nullptr;
  EXPECT_EQ(__cudaPopCallConfiguration(&grid, &block, &shared, &stream),
            cudaErrorMissingConfiguration);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMissingConfiguration);

  // Never dereferenced; these values only check that pop returns the stream that was pushed.
  auto* s1 = reinterpret_cast<CUstream_st*>(0x10);
  auto* s2 = reinterpret_cast<CUstream_st*>(0x20);
  EXPECT_EQ(__cudaPushCallConfiguration(dim3(1), dim3(2), 3, s1), 0u);
  EXPECT_EQ(__cudaPushCallConfiguration(dim3(4, 5), dim3(6), 7, s2), 0u);
  EXPECT_EQ(sim::PendingConfigurations("sim_runtime_test"), 2);
  // A new thread has its own empty stack, and its failed pop sets the error only in that thread.
  std::thread([] {
    dim3 g, b;
    size_t sh;
    cudaStream_t st;
    EXPECT_EQ(sim::PendingConfigurations("sim_runtime_test"), 0);
    EXPECT_EQ(__cudaPopCallConfiguration(&g, &b, &sh, &st),
              cudaErrorMissingConfiguration);
  }).join();
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // the other thread's error

  // Pops come back in reverse order: the second push first.
  ASSERT_EQ(__cudaPopCallConfiguration(&grid, &block, &shared, &stream),
            cudaSuccess);
  EXPECT_EQ(grid.x, 4u);
  EXPECT_EQ(grid.y, 5u);
  EXPECT_EQ(block.x, 6u);
  EXPECT_EQ(shared, 7u);
  EXPECT_EQ(stream, s2);
  ASSERT_EQ(__cudaPopCallConfiguration(&grid, &block, &shared, &stream),
            cudaSuccess);
  EXPECT_EQ(grid.x, 1u);
  EXPECT_EQ(block.x, 2u);
  EXPECT_EQ(shared, 3u);
  EXPECT_EQ(stream, s1);
  EXPECT_EQ(sim::PendingConfigurations("sim_runtime_test"), 0);

  // A stack that cannot grow any more refuses the push with 2.
  unsigned refused = 0;
  int pushed = 0;
  // The loop stops after the first refusal. If k pushes succeed, the refused push makes `pushed` k
  // + 1, which is why k = pushed - 1 configurations are pending.
  for (; pushed < 1000 && refused == 0; ++pushed) {
    refused = __cudaPushCallConfiguration(dim3(1), dim3(1), 0, nullptr);
  }
  EXPECT_EQ(refused, unsigned{cudaErrorMemoryAllocation});
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(sim::PendingConfigurations("sim_runtime_test"), pushed - 1);
  // Drains the stack until a pop fails, which leaves cudaErrorMissingConfiguration, taken next;
  // TearDown requires zero pending.
  while (__cudaPopCallConfiguration(&grid, &block, &shared, &stream) == 0) {
  }
  EXPECT_EQ(cudaGetLastError(), cudaErrorMissingConfiguration);
}

TEST_F(RuntimeTest, LastErrorIsPerThreadAndSurvivesSuccess) {
  EXPECT_EQ(Launch(nullptr, dim3(1), dim3(1)), cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(Launch(Fn(&Sm75Kernel), dim3(1), dim3(1)), cudaSuccess);
  int count = 0;
  // Neither the successful launch nor this successful call clears the earlier error.
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(sim::PeekLastError("sim_runtime_test"),
            cudaErrorInvalidDeviceFunction);
  // The new thread starts with no error, and its own failure does not reach the main thread.
  std::thread([] {
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(Launch(Fn(&Sm75Kernel), dim3(0), dim3(1)),
              cudaErrorInvalidConfiguration);
    EXPECT_EQ(sim::PeekLastError("sim_runtime_test"),
              cudaErrorInvalidConfiguration);
  }).join();
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(RuntimeTest, DeviceAttributes) {
  sim::DeviceConfig custom = sim::DeviceConfigFor(7, 0);
  // Grid y, block z and thread limits are overridden on the 7.0 device only.
  custom.max_grid[1] = 1000;
  custom.max_block[2] = 16;
  custom.max_threads_per_block = 512;
  sim::ConfigureDevices({sim::DeviceConfigFor(7, 5), custom});
  struct Case {
    int device;
    cudaDeviceAttr attr;
    int value;
  } cases[] = {
      {0, cudaDevAttrComputeCapabilityMajor, 7},
      {0, cudaDevAttrComputeCapabilityMinor, 5},
      {0, cudaDevAttrMaxSharedMemoryPerBlockOptin, 65536},
      {1, cudaDevAttrComputeCapabilityMinor, 0},
      {1, cudaDevAttrMaxSharedMemoryPerBlockOptin, 98304},
      {1, cudaDevAttrMaxGridDimX, 2147483647},
      {1, cudaDevAttrMaxGridDimY, 1000},
      {1, cudaDevAttrMaxBlockDimZ, 16},
      {1, cudaDevAttrMaxThreadsPerBlock, 512},
      {1, cudaDevAttrMaxSharedMemoryPerBlock, 49152},
      {1, cudaDevAttrWarpSize, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.device) + "/" + std::to_string(c.attr));
    int value = -1;
    EXPECT_EQ(cudaDeviceGetAttribute(&value, c.attr, c.device), cudaSuccess);
    EXPECT_EQ(value, c.value);
  }
  // Only checked to be positive; its value depends on the device config.
  int sms = 0;
  EXPECT_EQ(cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, 0),
            cudaSuccess);
  EXPECT_GT(sms, 0);

  // Invalid ordinals, including 2 with two devices, leave the output untouched and set
  // cudaErrorInvalidDevice; each query is still counted under its (device, attribute) pair.
  for (int bad : {-1, 2, 1000}) {
    int value = 12345;
    EXPECT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrComputeCapabilityMajor,
                                     bad),
              cudaErrorInvalidDevice);
    EXPECT_EQ(value, 12345);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    EXPECT_EQ(sim::AttributeQueries(bad, cudaDevAttrComputeCapabilityMajor), 1);
  }
  int value = 12345;
  // An attribute value the driver does not recognise gives cudaErrorInvalidValue and leaves the
  // output untouched.
  EXPECT_EQ(cudaDeviceGetAttribute(&value, static_cast<cudaDeviceAttr>(9999), 0),
            cudaErrorInvalidValue);
  EXPECT_EQ(value, 12345);
  (void)cudaGetLastError();

  EXPECT_EQ(sim::AttributeQueries(1, cudaDevAttrComputeCapabilityMinor), 1);
  EXPECT_EQ(sim::AttributeQueries(0, cudaDevAttrMaxSharedMemoryPerBlockOptin), 1);
  EXPECT_EQ(sim::AttributeQueries(0, cudaDevAttrMultiProcessorCount), 1);
  // The table queries the warp size only on device 1.
  EXPECT_EQ(sim::AttributeQueries(0, cudaDevAttrWarpSize), 0);
  sim::ResetCounters();
  // The reset also clears counts kept for invalid ordinals.
  EXPECT_EQ(sim::AttributeQueries(1, cudaDevAttrComputeCapabilityMinor), 0);
  EXPECT_EQ(sim::AttributeQueries(-1, cudaDevAttrComputeCapabilityMajor), 0);
}

TEST_F(RuntimeTest, DryRunValidatesAndRecordsButDoesNotRun) {
  sim::SetDryRun(true);
  int tag = 0;
  int add = 1;
  void* args[] = {&add};
  // In a dry run the launch is checked and recorded: 100 bytes of shared memory and the tag's
  // address as the stream.
  EXPECT_EQ(cudaLaunchKernel(Fn(&Sm75Kernel), dim3(3, 2), dim3(64, 2), args,
                             100, reinterpret_cast<cudaStream_t>(&tag)),
            cudaSuccess);
  EXPECT_EQ(Launch(Fn(&Sm75Kernel), dim3(0), dim3(1)),
            cudaErrorInvalidConfiguration);
  (void)cudaGetLastError();
  // Nothing ran, and the rejected launch was not recorded, so only one launch is counted.
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(sim::Launches(), 1);
  const auto last = sim::LastLaunch();
  ASSERT_TRUE(last.has_value());
  // The record names the kernel as registered ("sm75").
  EXPECT_EQ(last->device_name, "sm75");
  EXPECT_EQ(last->grid.x, 3u);
  EXPECT_EQ(last->grid.y, 2u);
  EXPECT_EQ(last->block.x, 64u);
  EXPECT_EQ(last->block.y, 2u);
  EXPECT_EQ(last->shared_bytes, 100u);
  EXPECT_EQ(last->stream, &tag);
  EXPECT_EQ(last->device, 0);

  sim::SetDryRun(false);
  EXPECT_EQ(Launch(Fn(&Sm75Kernel), dim3(3, 2), dim3(64, 2), 0, 2),
            cudaSuccess);
  // With add = 2, 6 blocks of 128 threads give 2 * 3 * 2 * 64 * 2 = 1536.
  EXPECT_EQ(runs, 2 * 3 * 2 * 64 * 2);
  EXPECT_EQ(sim::Launches(), 2);
  sim::ResetCounters();
  EXPECT_EQ(sim::Launches(), 0);
  // The reset drops the last launch record too.
  EXPECT_FALSE(sim::LastLaunch().has_value());
}

TEST_F(RuntimeTest, DeviceFaultIsKeptForTheTestNotReturnedByTheLaunch) {
  // As on the GPU, a launch is accepted before its kernel runs.
  EXPECT_EQ(Launch(Fn(&FaultingKernel), dim3(2), dim3(32)), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(sim::Launches(), 1);
  EXPECT_NE(sim::TakeDeviceFault().find("lane fell off the warp"),
            std::string::npos);
  // Taking the fault clears it, so the fixture's TearDown sees none.
  EXPECT_EQ(sim::TakeDeviceFault(), "");
}

TEST_F(RuntimeTest, ErrorTexts) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {0, "no error"},
      {1, "invalid argument"},
      {2, "out of memory"},
      {9, "invalid configuration argument"},
      {35, "CUDA driver version is insufficient for CUDA runtime version"},
      {52, "__global__ function call is not configured"},
      {98, "invalid device function"},
      {101, "invalid device ordinal"},
      {209, "no kernel image is available for execution on the device"},
      {12345, "unrecognized error code"},
  };
  for (const Case& c : cases) {
    // Codes without a text map to "unrecognized error code".
    EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(c.code)), c.text);
  }
  EXPECT_STREQ(cudaGetErrorName(cudaErrorNoKernelImageForDevice),
               "cudaErrorNoKernelImageForDevice");
}

TEST_F(RuntimeTest, MemoryIsHostMemory) {
  void* p = nullptr;
  ASSERT_EQ(cudaMalloc(&p, 64), cudaSuccess);
  ASSERT_NE(p, nullptr);
  // Device allocations are aligned to 256 bytes.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 256, 0u);
  EXPECT_EQ(cudaMemset(p, 0xab, 64), cudaSuccess);
  unsigned char host[64] = {};
  EXPECT_EQ(cudaMemcpy(host, p, 64, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(host[0], 0xab);
  EXPECT_EQ(host[63], 0xab);
  EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaFree(p), cudaSuccess);
  // A null output pointer fails and sets the last error.
  EXPECT_EQ(cudaMalloc(nullptr, 8), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

TEST_F(RuntimeTest, ConcurrentLaunchesFromManyThreads) {
  constexpr int kThreads = 8, kLaunches = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread pushes, pops and launches 200 times and checks the warp size once per launch.
    // Thread t also makes a failing launch whenever i % 10 == t and takes that error at once, so
    // every thread must end with no error.
    threads.emplace_back([t] {
      for (int i = 0; i < kLaunches; ++i) {
        int add = 1;
        void* args[] = {&add};
        ASSERT_EQ(__cudaPushCallConfiguration(dim3(2), dim3(32), 0, nullptr),
                  0u);
        dim3 grid, block;
        size_t shared;
        cudaStream_t stream;
        ASSERT_EQ(__cudaPopCallConfiguration(&grid, &block, &shared, &stream),
                  cudaSuccess);
        ASSERT_EQ(cudaLaunchKernel(Fn(&Sm75Kernel), grid, block, args, shared,
                                   stream),
                  cudaSuccess);
        if (i % 10 == t) {
          ASSERT_EQ(Launch(nullptr, grid, block),
                    cudaErrorInvalidDeviceFunction);
          ASSERT_EQ(cudaGetLastError(), cudaErrorInvalidDeviceFunction);
        }
        int value;
        ASSERT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrWarpSize, 0),
                  cudaSuccess);
      }
      EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads * 200 launches * 2 blocks * 32 threads = 102400 runs; the failing null launches are
  // not counted.
  EXPECT_EQ(runs, kThreads * kLaunches * 64);
  EXPECT_EQ(sim::Launches(), kThreads * kLaunches);
  EXPECT_EQ(sim::AttributeQueries(0, cudaDevAttrWarpSize), kThreads * kLaunches);
}

TEST_F(RuntimeTest, HostPathOfALaunchAllocatesNothing) {
  // Dry run, so only the host side of each launch is measured.
  sim::SetDryRun(true);
  auto launch_once = [] {
    int add = 1;
    void* args[] = {&add};
    ASSERT_EQ(__cudaPushCallConfiguration(dim3(8), dim3(128), 0, nullptr), 0u);
    dim3 grid, block;
    size_t shared;
    cudaStream_t stream;
    ASSERT_EQ(__cudaPopCallConfiguration(&grid, &block, &shared, &stream),
              cudaSuccess);
    ASSERT_EQ(cudaLaunchKernel(Fn(&Sm75Kernel), grid, block, args, shared,
                               stream),
              cudaSuccess);
    int value;
    // The device's opt-in limit, the largest value that cudaFuncSetAttribute accepts here.
    ASSERT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrMaxSharedMemoryPerBlockOptin, 0),
              cudaSuccess);
    ASSERT_EQ(cudaFuncSetAttribute(Fn(&Sm75Kernel),
                                   cudaFuncAttributeMaxDynamicSharedMemorySize,
                                   value),
              cudaSuccess);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  };
  // The first call is left out of the count, so that setup done once per thread or process is not
  // counted as a per-launch allocation.
  launch_once();
  const int before = allocations;
  for (int i = 0; i < 1000; ++i) launch_once();
  EXPECT_EQ(allocations, before);
  // The warm-up launch plus 1000 more.
  EXPECT_EQ(sim::Launches(), 1001);
}

}  // namespace
