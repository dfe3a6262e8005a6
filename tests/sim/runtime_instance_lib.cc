// A library with its own runtime instance and one kernel, registered at load
// as a plug-in registers its image (machine code for INSTANCE_ARCH).
#include <atomic>

#include "common/cuda_entry_points.h"
#include "common/export.h"
#include "sim/image.h"
#include "tests/sim/runtime_instance_api.h"

namespace {

// Device body: one relaxed increment per device thread, so after a launch the counter equals the
// number of threads run.
void CountKernel(std::atomic<int>* counter) {
  counter->fetch_add(1, std::memory_order_relaxed);
}

constexpr char kCountKernelName[] = "_Z11CountKernelPi";
const sim::ImageKernel kKernels[] = {{kCountKernelName, &sim::Invoke<&CountKernel>}};
// The image holds one kernel, for the architecture given by INSTANCE_ARCH.
const sim::Image kImage{sim::kImageMagic, INSTANCE_ARCH, kKernels, 1};

void** handle = nullptr;

// Runs at load: registers the image, maps CountKernel's host address to its kernel name, then ends
// the registration; `handle` is kept for the unregistration in Unregister.
const bool registered = [] {
  handle = __cudaRegisterFatBinary(const_cast<sim::Image*>(&kImage));
  __cudaRegisterFunction(handle, reinterpret_cast<const char*>(&CountKernel),
                         const_cast<char*>(kCountKernelName), kCountKernelName,
                         -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  __cudaRegisterFatBinaryEnd(handle);
  return true;
}();

struct Unregister {
  // Static object, so its destructor runs when the library is unloaded and unregisters the image
  // through this library's own runtime entry points.
  ~Unregister() { __cudaUnregisterFatBinary(handle); }
} unregister;

// This library's own runtime entry points, which the exported function hands out so a test can
// call this instance and not another.
const sim_test::RuntimeInstanceApi kApi = {
    reinterpret_cast<const void*>(&CountKernel),
    &__cudaPushCallConfiguration,
    &__cudaPopCallConfiguration,
    &cudaLaunchKernel,
    &cudaGetLastError,
    &cudaPeekAtLastError,
    &cudaGetDeviceCount,
    &cudaFuncSetAttribute,
};

}  // namespace

extern "C" VOLTA_EXPORT const sim_test::RuntimeInstanceApi*
sim_test_runtime_instance_api() {
  return &kApi;
}
