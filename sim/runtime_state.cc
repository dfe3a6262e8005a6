/*
 * Keeps this runtime instance's start-up state and makes the instance known to the driver. Start
 * in the header returns at once after kStarted and otherwise falls into StartSlow, which settles
 * the state under a mutex. The module's constructor hands the driver two callbacks keyed by
 * InstanceAnchor, and its destructor withdraws them.
 */
#include "sim/runtime_state.h"

#include <mutex>

#include "sim/driver_api.h"

namespace sim::runtime {

std::atomic<int> start_state{kNotStarted};

cudaError_t StartSlow() {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  int state = start_state.load(std::memory_order_relaxed);
  // Only the first caller probes the driver. A failed start is kept, so later calls fail without
  // probing again.
  if (state == kNotStarted) {
    state = driver::Present() ? kStarted : kStartFailed;
    // The release store pairs with the acquire loads in Start and PeekLastError.
    start_state.store(state, std::memory_order_release);
  }
  return state == kStarted ? cudaSuccess : cudaErrorInsufficientDriver;
}

namespace {

int PendingConfigurations() {
  return Thread().config_count;
}

cudaError_t PeekLastError() {
  // A failed start outranks whatever error the thread last recorded.
  if (start_state.load(std::memory_order_acquire) == kStartFailed) {
    return cudaErrorInsufficientDriver;
  }
  return Thread().last_error;
}

// The instance makes itself known to the driver while its module loads and
// withdraws when the module goes.
__attribute__((constructor)) void RegisterInstance() {
  driver::RegisterRuntimeInstance(InstanceAnchor(),
                                  {&PendingConfigurations, &PeekLastError});
}

__attribute__((destructor)) void UnregisterInstance() {
  driver::UnregisterRuntimeInstance(InstanceAnchor());
}

}  // namespace

const void* InstanceAnchor() {
  // A function defined in this file gives an address inside this instance's own module.
  return reinterpret_cast<const void*>(&PendingConfigurations);
}

}  // namespace sim::runtime
