// What a test library with its own runtime instance (runtime_instance_lib.cc)
// hands to a test: that instance's runtime calls and its one kernel.
#pragma once

#include <cstddef>

#include <cuda_runtime.h>

namespace sim_test {

struct RuntimeInstanceApi {
  const void* kernel;  // void(int* counter): adds 1 per device thread
  unsigned (*push)(dim3, dim3, size_t, CUstream_st*);
  cudaError_t (*pop)(dim3*, dim3*, size_t*, void*);
  cudaError_t (*launch)(const void*, dim3, dim3, void**, size_t, cudaStream_t);
  cudaError_t (*get_last_error)();
  cudaError_t (*peek_at_last_error)();
  cudaError_t (*get_device_count)(int*);
  cudaError_t (*func_set_attribute)(const void*, cudaFuncAttribute, int);
};

// Exported by each test library.
using GetRuntimeInstanceApi = const RuntimeInstanceApi* (*)();
inline constexpr char kGetRuntimeInstanceApi[] = "sim_test_runtime_instance_api";

}  // namespace sim_test
