// Runs a kernel written in a test directly on the executor.
#pragma once

#include <string>

#include "sim/device.h"

namespace sim_test {

// The argument types must be the kernel's parameter types exactly.
template <auto Kernel, typename... Args>
std::string RunKernel(dim3 grid, dim3 block, size_t shared_bytes,
                      Args... args) {
  void* arg_array[sizeof...(Args) > 0 ? sizeof...(Args) : 1] = {
      static_cast<void*>(&args)...};
  return sim::RunGrid(&sim::Invoke<Kernel>, arg_array, grid, block,
                      shared_bytes);
}

}  // namespace sim_test
