// Without a usable driver, a runtime instance fails to start and answers
// every call with 35, for good, as the real runtime does without
// libcuda.so.1. Its own process: the failure is sticky.
#include <dlfcn.h>

#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

#include "sim/driver.h"
#include "tests/sim/runtime_instance_api.h"

namespace {

const sim_test::RuntimeInstanceApi& Load(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);  // kept to the end
  if (handle == nullptr) throw std::runtime_error(dlerror());
  auto get = reinterpret_cast<sim_test::GetRuntimeInstanceApi>(
      dlsym(handle, sim_test::kGetRuntimeInstanceApi));
  if (get == nullptr) throw std::runtime_error(dlerror());
  return *get();
}

TEST(RuntimeNoDriverTest, StartFailsForGoodWithInsufficientDriver) {
  constexpr cudaError_t kNoDriver = cudaErrorInsufficientDriver;
  // a starts while the driver is there, b after it went.
  const sim_test::RuntimeInstanceApi& a = Load(INSTANCE_A);
  int count = -1;
  ASSERT_EQ(a.get_device_count(&count), cudaSuccess);
  sim::SetDriverPresent(false);
  const sim_test::RuntimeInstanceApi& b = Load(INSTANCE_B);

  // Registration at load made no driver call and did not fail; the first
  // call does.
  EXPECT_EQ(sim::PeekLastError("sim_runtime_instance_b"), cudaSuccess);
  count = -1;
  EXPECT_EQ(b.get_device_count(&count), kNoDriver);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(b.get_last_error(), kNoDriver);
  EXPECT_EQ(b.get_last_error(), kNoDriver);
  EXPECT_EQ(b.peek_at_last_error(), kNoDriver);
  EXPECT_EQ(b.push(dim3(1), dim3(1), 0, nullptr), unsigned{kNoDriver});
  EXPECT_EQ(sim::PendingConfigurations("sim_runtime_instance_b"), 0);
  dim3 grid, block;
  size_t shared;
  cudaStream_t stream;
  EXPECT_EQ(b.pop(&grid, &block, &shared, &stream), kNoDriver);
  std::atomic<int> counter{0};
  std::atomic<int>* counter_arg = &counter;
  void* args[] = {&counter_arg};
  EXPECT_EQ(b.launch(b.kernel, dim3(1), dim3(1), args, 0, nullptr), kNoDriver);
  EXPECT_EQ(b.func_set_attribute(b.kernel,
                                 cudaFuncAttributeMaxDynamicSharedMemorySize, 0),
            kNoDriver);
  EXPECT_EQ(sim::PeekLastError("sim_runtime_instance_b"), kNoDriver);
  EXPECT_EQ(sim::Launches(), 0);
  EXPECT_EQ(sim::FuncSetAttributeCalls(), 0);

  // Sticky: a driver appearing later does not revive b; a keeps working.
  sim::SetDriverPresent(true);
  EXPECT_EQ(b.get_device_count(&count), kNoDriver);
  EXPECT_EQ(b.get_last_error(), kNoDriver);
  EXPECT_EQ(a.launch(a.kernel, dim3(1), dim3(4), args, 0, nullptr),
            cudaSuccess);
  EXPECT_EQ(counter, 4);
  EXPECT_EQ(a.get_last_error(), cudaSuccess);
}

}  // namespace
