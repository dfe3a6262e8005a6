// Launch configuration and kernel launch: the calls nvcc's lowering of
// kernel<<<grid, block, shared, stream>>>(...) makes, checked in the order
// and with the codes of the real runtime, and the per-function limit on
// dynamic shared memory.
#include <algorithm>
#include <cstdint>

#include "common/cuda_entry_points.h"
#include "sim/driver_api.h"
#include "sim/runtime_functions.h"
#include "sim/runtime_state.h"

namespace sim::runtime {
namespace {

bool ValidConfiguration(const DeviceConfig& d, dim3 grid, dim3 block) {
  const unsigned block_dims[3] = {block.x, block.y, block.z};
  const unsigned grid_dims[3] = {grid.x, grid.y, grid.z};
  for (int i = 0; i < 3; ++i) {
    if (block_dims[i] == 0 || block_dims[i] > unsigned(d.max_block[i])) {
      return false;
    }
    if (grid_dims[i] == 0 || grid_dims[i] > unsigned(d.max_grid[i])) {
      return false;
    }
  }
  const uint64_t threads = uint64_t{block.x} * block.y * block.z;
  return threads <= uint64_t(d.max_threads_per_block);
}

// Looks up a function for the calling thread's current device: the error a
// real runtime gives before it can use the function there, or success.
cudaError_t Resolve(const void* func, Function** function, int* device,
                    DeviceConfig* config) {
  *function = func == nullptr ? nullptr : FindFunction(func);
  if (*function == nullptr) return cudaErrorInvalidDeviceFunction;
  *device = driver::CurrentDevice();
  if (!driver::GetDevice(*device, config)) return cudaErrorInvalidDevice;
  return cudaSuccess;
}

// Whether the function's machine code can be loaded on the device.
cudaError_t CheckImage(const Function& f, const DeviceConfig& d) {
  if (!f.image_valid) return cudaErrorInvalidKernelImage;
  if (!ImageRunsOn(f.arch, d.major, d.minor)) {
    return cudaErrorNoKernelImageForDevice;
  }
  if (f.invoke == nullptr) return cudaErrorInvalidDeviceFunction;
  return cudaSuccess;
}

}  // namespace
}  // namespace sim::runtime

using namespace sim::runtime;

unsigned __cudaPushCallConfiguration(dim3 gridDim, dim3 blockDim,
                                     size_t sharedMem, CUstream_st* stream) {
  if (cudaError_t e = Start()) return Fail(e);
  ThreadState& t = Thread();
  if (t.config_count == ThreadState::kMaxConfigs) {
    return Fail(cudaErrorMemoryAllocation);
  }
  t.configs[t.config_count++] = {gridDim, blockDim, sharedMem, stream};
  return 0;
}

cudaError_t __cudaPopCallConfiguration(dim3* gridDim, dim3* blockDim,
                                       size_t* sharedMem, void* stream) {
  if (cudaError_t e = Start()) return Fail(e);
  ThreadState& t = Thread();
  if (t.config_count == 0) return Fail(cudaErrorMissingConfiguration);
  const LaunchConfig& c = t.configs[--t.config_count];
  *gridDim = c.grid;
  *blockDim = c.block;
  *sharedMem = c.shared_bytes;
  *static_cast<cudaStream_t*>(stream) = c.stream;
  return cudaSuccess;
}

cudaError_t cudaLaunchKernel(const void* func, dim3 gridDim, dim3 blockDim,
                             void** args, size_t sharedMem,
                             cudaStream_t stream) {
  if (cudaError_t e = Start()) return Fail(e);
  Function* f;
  int device;
  sim::DeviceConfig d;
  if (cudaError_t e = Resolve(func, &f, &device, &d)) return Fail(e);
  if (!ValidConfiguration(d, gridDim, blockDim)) {
    return Fail(cudaErrorInvalidConfiguration);
  }
  // The function's shared-memory limit belongs to its code loaded on the
  // device, so code the device cannot load fails first.
  if (cudaError_t e = CheckImage(*f, d)) return Fail(e);
  // A limit raised for an earlier configuration of this ordinal still
  // cannot take a launch past the device's own opt-in limit.
  const int limit =
      std::min(f->max_dynamic_shared[device].load(std::memory_order_relaxed),
               std::max(d.max_shared_per_block_optin, kDefaultMaxDynamicShared));
  if (sharedMem > size_t(limit)) {
    return Fail(cudaErrorInvalidValue);
  }
  sim::driver::Launch({f->device_name, f->invoke, args, gridDim, blockDim,
                       sharedMem, stream, device});
  return cudaSuccess;
}

cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr,
                                 int value) {
  if (cudaError_t e = Start()) return Fail(e);
  sim::driver::CountFuncSetAttribute(func);
  // Unlike other calls, this one records its result even when it succeeds.
  Thread().last_error = [&] {
    Function* f;
    int device;
    sim::DeviceConfig d;
    if (cudaError_t e = Resolve(func, &f, &device, &d)) return e;
    if (cudaError_t e = CheckImage(*f, d)) return e;
    switch (attr) {
      case cudaFuncAttributeMaxDynamicSharedMemorySize:
        if (value < 0 || value > d.max_shared_per_block_optin) {
          return cudaErrorInvalidValue;
        }
        f->max_dynamic_shared[device].store(value, std::memory_order_relaxed);
        return cudaSuccess;
      case cudaFuncAttributePreferredSharedMemoryCarveout:
        // A hint only; -1 means no preference.
        return value >= -1 && value <= 100 ? cudaSuccess
                                           : cudaErrorInvalidValue;
      default:
        return cudaErrorInvalidValue;
    }
  }();
  return Thread().last_error;
}
