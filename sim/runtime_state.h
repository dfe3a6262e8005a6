// Inside one runtime instance (each library links its own, as it would the
// static cudart): the start-up state and each host thread's last error and
// stack of pushed launch configurations.
#pragma once

#include <atomic>
#include <cstddef>

#include <cuda_runtime.h>

namespace sim::runtime {

struct LaunchConfig {
  dim3 grid, block;
  size_t shared_bytes = 0;
  cudaStream_t stream = nullptr;
};

// Trivially destructible on purpose: a thread_local with a destructor would
// pin the library in memory (dlclose could not unload it), and the fixed
// stack makes a push allocation-free.
struct ThreadState {
  static constexpr int kMaxConfigs = 64;  // nesting depth of pending launches
  cudaError_t last_error = cudaSuccess;
  int config_count = 0;
  LaunchConfig configs[kMaxConfigs];  // LIFO
};

inline ThreadState& Thread() {
  thread_local ThreadState state;
  return state;
}

// An address inside the module that holds this instance, by which the driver
// knows the instance.
const void* InstanceAnchor();

enum StartState : int { kNotStarted, kStarted, kStartFailed };
extern std::atomic<int> start_state;
cudaError_t StartSlow();

// Every call other than image registration starts the runtime first. Without
// a driver at that moment the start fails, and so does every later call.
inline cudaError_t Start() {
  if (start_state.load(std::memory_order_acquire) == kStarted) {
    return cudaSuccess;
  }
  return StartSlow();
}

// Records a failed call's error for cudaGetLastError and returns it.
inline cudaError_t Fail(cudaError_t error) {
  Thread().last_error = error;
  return error;
}

}  // namespace sim::runtime
