// Inside one runtime instance: the kernels its library registered, found by
// their host function.
#pragma once

#include <atomic>

#include "sim/driver.h"
#include "sim/image.h"

namespace sim::runtime {

inline constexpr int kDefaultMaxDynamicShared = 48 * 1024;

struct Function {
  const void* host_function;
  const char* device_name;
  const void* image_handle;  // what __cudaRegisterFatBinary returned
  Invoker invoke;       // null when the image does not hold the kernel
  bool image_valid;     // false for an image without the right magic
  int arch;             // 70: sm_70 machine code, 75: sm_75
  // cudaFuncAttributeMaxDynamicSharedMemorySize, per device.
  std::atomic<int> max_dynamic_shared[kMaxDevices];
};

// The registered kernel with this host function, or null. Lock-free and
// allocation-free.
Function* FindFunction(const void* host_function);

// Whether machine code built for `arch` runs on a device of compute
// capability major.minor: same major, equal or higher minor.
inline bool ImageRunsOn(int arch, int major, int minor) {
  return major == arch / 10 && minor >= arch % 10;
}

}  // namespace sim::runtime
