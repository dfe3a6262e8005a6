// Two libraries, each with its own runtime instance over the one driver, as
// two plug-ins in one process: neither sees the other's last errors,
// configurations or registrations, and both see the same devices.
#include <dlfcn.h>

#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

#include "sim/driver.h"
#include "tests/sim/runtime_instance_api.h"

namespace {

using sim_test::RuntimeInstanceApi;

struct Library {
  void* handle = nullptr;
  const RuntimeInstanceApi* api = nullptr;

  explicit Library(const char* path) {
    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw std::runtime_error(dlerror());
    auto get = reinterpret_cast<sim_test::GetRuntimeInstanceApi>(
        dlsym(handle, sim_test::kGetRuntimeInstanceApi));
    if (get == nullptr) throw std::runtime_error(dlerror());
    api = get();
  }
  ~Library() {
    if (handle != nullptr) dlclose(handle);
  }
};

cudaError_t Launch(const RuntimeInstanceApi& api, const void* func,
                   std::atomic<int>* counter) {
  void* args[] = {&counter};
  return api.launch(func, dim3(2), dim3(16), args, 0, nullptr);
}

TEST(RuntimeInstancesTest, EachLibraryHasItsOwnRuntime) {
  sim::ConfigureDevices({sim::DeviceConfigFor(7, 5)});
  sim::ResetCounters();
  Library a(INSTANCE_A);
  Library b(INSTANCE_B);
  std::atomic<int> counter{0};

  // Registrations: each library launches only its own kernel.
  EXPECT_EQ(Launch(*a.api, a.api->kernel, &counter), cudaSuccess);
  EXPECT_EQ(Launch(*b.api, b.api->kernel, &counter), cudaSuccess);
  EXPECT_EQ(counter, 64);
  EXPECT_EQ(Launch(*a.api, b.api->kernel, &counter),
            cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(sim::Launches(), 2);

  // Last errors: a's failure is a's alone.
  EXPECT_EQ(b.api->peek_at_last_error(), cudaSuccess);
  EXPECT_EQ(sim::PeekLastError("sim_runtime_instance_a"),
            cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(sim::PeekLastError("sim_runtime_instance_b"), cudaSuccess);
  EXPECT_EQ(a.api->get_last_error(), cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(a.api->get_last_error(), cudaSuccess);

  // Configurations: pushed in one, not poppable from the other.
  EXPECT_EQ(a.api->push(dim3(1), dim3(1), 0, nullptr), 0u);
  EXPECT_EQ(sim::PendingConfigurations("sim_runtime_instance_a"), 1);
  EXPECT_EQ(sim::PendingConfigurations("sim_runtime_instance_b"), 0);
  dim3 grid, block;
  size_t shared;
  cudaStream_t stream;
  EXPECT_EQ(b.api->pop(&grid, &block, &shared, &stream),
            cudaErrorMissingConfiguration);
  EXPECT_EQ(a.api->pop(&grid, &block, &shared, &stream), cudaSuccess);
  EXPECT_EQ(b.api->get_last_error(), cudaErrorMissingConfiguration);
  EXPECT_EQ(a.api->get_last_error(), cudaSuccess);

  // The devices are the driver's: both instances see a reconfiguration, and
  // a's sm_70 code runs on 7.0 where b's sm_75 code does not.
  sim::ConfigureDevices({sim::DeviceConfigFor(7, 0), sim::DeviceConfigFor(7, 0)});
  int count = 0;
  EXPECT_EQ(b.api->get_device_count(&count), cudaSuccess);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(Launch(*a.api, a.api->kernel, &counter), cudaSuccess);
  EXPECT_EQ(Launch(*b.api, b.api->kernel, &counter),
            cudaErrorNoKernelImageForDevice);
  EXPECT_EQ(b.api->get_last_error(), cudaErrorNoKernelImageForDevice);
  EXPECT_EQ(sim::TakeDeviceFault(), "");
}

TEST(RuntimeInstancesTest, UnloadedLibraryLeavesTheRegistry) {
  {
    Library a(INSTANCE_A);
    Library b(INSTANCE_B);
    EXPECT_EQ(a.api->push(dim3(1), dim3(1), 0, nullptr), 0u);
    EXPECT_EQ(sim::PendingConfigurations("sim_runtime_instance_a"), 1);
    // A name that does not pick out one library is an error, not a guess.
    EXPECT_THROW(sim::PendingConfigurations("sim_runtime_instance"),
                 std::invalid_argument);
  }
  EXPECT_THROW(sim::PendingConfigurations("sim_runtime_instance_a"),
               std::invalid_argument);
  EXPECT_THROW(sim::PeekLastError("sim_runtime_instance_b"),
               std::invalid_argument);
}

}  // namespace
