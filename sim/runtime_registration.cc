// Image registration as nvcc's generated code performs it at library load.
// Registration makes no driver call and never fails; problems surface when a
// kernel is launched.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "common/cuda_entry_points.h"
#include "sim/driver_api.h"
#include "sim/image.h"
#include "sim/runtime_functions.h"
#include "sim/runtime_state.h"

namespace sim::runtime {
namespace {

struct RegisteredImage {
  const Image* image;
  bool valid;
};

using FunctionTable = std::vector<Function*>;

// Set once the registry is destroyed at exit or unload. Exit handlers do not
// always run in the reverse order of registration (ThreadSanitizer, for one,
// keeps a library's atexit handlers for process exit while its static
// destructors run at dlclose), so a late __cudaUnregisterFatBinary must find
// out.
std::atomic<bool> registry_destroyed{false};

// Launches read the current table without a lock; registration publishes a
// new one. Functions and replaced tables live as long as the instance.
//
// The registry is the instance's state; its destruction is the instance's
// teardown. The first registration builds it, so its destructor is queued
// before the library's exit handler that unregisters the image and runs after
// it, as the real runtime's teardown, queued at the runtime's own
// initialisation, runs after that handler.
struct Registry {
  ~Registry() {
    registry_destroyed.store(true, std::memory_order_release);
    driver::RecordRuntimeTornDown(InstanceAnchor());
  }

  std::mutex mutex;
  std::vector<std::unique_ptr<RegisteredImage>> images;
  std::vector<std::unique_ptr<Function>> functions;
  std::vector<std::unique_ptr<const FunctionTable>> tables;
  std::atomic<const FunctionTable*> current{nullptr};

  void Publish(FunctionTable table) {
    tables.push_back(std::make_unique<const FunctionTable>(std::move(table)));
    current.store(tables.back().get(), std::memory_order_release);
  }
  FunctionTable Table() const {
    const FunctionTable* t = current.load(std::memory_order_relaxed);
    return t ? *t : FunctionTable();
  }
};

Registry& State() {
  static Registry registry;
  return registry;
}

Invoker FindInvoker(const Image& image, const char* device_name) {
  for (size_t i = 0; i < image.count; ++i) {
    if (std::strcmp(image.kernels[i].device_name, device_name) == 0) {
      return image.kernels[i].invoke;
    }
  }
  return nullptr;
}

}  // namespace

Function* FindFunction(const void* host_function) {
  if (registry_destroyed.load(std::memory_order_acquire)) return nullptr;
  const FunctionTable* table = State().current.load(std::memory_order_acquire);
  if (table == nullptr) return nullptr;
  for (Function* f : *table) {
    if (f->host_function == host_function) return f;
  }
  return nullptr;
}

}  // namespace sim::runtime

using sim::runtime::Function;
using sim::runtime::RegisteredImage;
using sim::runtime::State;
using sim::runtime::registry_destroyed;

void** __cudaRegisterFatBinary(void* fatCubin) {
  if (registry_destroyed.load(std::memory_order_acquire)) return nullptr;
  auto& registry = State();
  std::lock_guard lock(registry.mutex);
  const auto* image = static_cast<const sim::Image*>(fatCubin);
  const bool valid = image != nullptr && image->magic == sim::kImageMagic;
  registry.images.push_back(
      std::make_unique<RegisteredImage>(RegisteredImage{image, valid}));
  return reinterpret_cast<void**>(registry.images.back().get());
}

void __cudaRegisterFatBinaryEnd(void** fatCubinHandle) {}

void __cudaRegisterFunction(void** fatCubinHandle, const char* hostFun,
                            char* deviceFun, const char* deviceName,
                            int thread_limit, uint3* tid, uint3* bid,
                            dim3* bDim, dim3* gDim, int* wSize) {
  const auto* registered = reinterpret_cast<RegisteredImage*>(fatCubinHandle);
  if (registered == nullptr || hostFun == nullptr || deviceName == nullptr) {
    return;
  }
  auto function = std::make_unique<Function>();
  function->host_function = hostFun;
  function->device_name = deviceName;
  function->image_handle = fatCubinHandle;
  function->image_valid = registered->valid;
  function->arch = registered->valid ? registered->image->arch : 0;
  function->invoke =
      registered->valid ? sim::runtime::FindInvoker(*registered->image, deviceName)
                        : nullptr;
  for (auto& limit : function->max_dynamic_shared) {
    limit.store(sim::runtime::kDefaultMaxDynamicShared,
                std::memory_order_relaxed);
  }

  if (registry_destroyed.load(std::memory_order_acquire)) return;
  auto& registry = State();
  std::lock_guard lock(registry.mutex);
  sim::runtime::FunctionTable table = registry.Table();
  std::erase_if(table, [&](Function* f) { return f->host_function == hostFun; });
  table.push_back(function.get());
  registry.functions.push_back(std::move(function));
  registry.Publish(std::move(table));
}

void __cudaRegisterVar(void** fatCubinHandle, char* hostVar,
                       char* deviceAddress, const char* deviceName, int ext,
                       size_t size, int constant, int global) {
  // Kernels on the CPU device reach a variable through its host shadow, so
  // there is nothing to bind.
}

void __cudaUnregisterFatBinary(void** fatCubinHandle) {
  const bool alive = !registry_destroyed.load(std::memory_order_acquire);
  sim::driver::RecordImageUnregistered(sim::runtime::InstanceAnchor(), alive);
  if (!alive) return;
  auto& registry = State();
  std::lock_guard lock(registry.mutex);
  sim::runtime::FunctionTable table = registry.Table();
  std::erase_if(table, [&](const Function* f) {
    return f->image_handle == fatCubinHandle;
  });
  registry.Publish(std::move(table));
}
