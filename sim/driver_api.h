// What a runtime instance asks of the driver stand-in: the part of the driver
// that the runtime in each library calls, as the real runtime calls into
// libcuda.so.1. Tests use sim/driver.h instead.
#pragma once

#include <cstddef>

#include <cuda_runtime.h>

#include "sim/driver.h"
#include "sim/image.h"

// Exported from libsim_driver.so whatever the default visibility.
#pragma GCC visibility push(default)
namespace sim::driver {

bool Present();
int DeviceCount();
// Copies the device's configuration; false for an invalid ordinal.
bool GetDevice(int ordinal, DeviceConfig* out);
int CurrentDevice();

// The value of a device attribute; false for one the device does not report.
bool AttributeValue(const DeviceConfig& device, int attribute, int* value);

void CountAttributeQuery(int device, int attribute);
void CountFuncSetAttribute(const void* func);

struct LaunchRequest {
  const char* device_name;  // must outlive the process's launch records
  Invoker invoke;
  void** args;
  dim3 grid, block;
  size_t shared_bytes;
  void* stream;
  int device;
};
// Runs an accepted launch to completion (unless dry-run), counting and
// recording it. Allocates nothing on the host path.
void Launch(const LaunchRequest& request);

// Each runtime instance registers itself at load so that tests can look into
// it per library. `anchor` is any address inside the module holding it.
struct RuntimeInstanceHooks {
  int (*pending_configurations)();
  cudaError_t (*peek_last_error)();
};
void RegisterRuntimeInstance(const void* anchor, RuntimeInstanceHooks hooks);
void UnregisterRuntimeInstance(const void* anchor);

// For sim::TeardownEvents: an image unregistered in the instance at `anchor`,
// and whether the instance's state was still there; that state destroyed.
void RecordImageUnregistered(const void* anchor, bool runtime_alive);
void RecordRuntimeTornDown(const void* anchor);

}  // namespace sim::driver
#pragma GCC visibility pop
