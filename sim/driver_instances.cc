// The runtime instances loaded in the process, each known by the module that
// holds it, so that tests can look into one library's runtime, and the record
// of how they went.
#include "sim/driver_instances.h"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/driver.h"
#include "sim/driver_api.h"

namespace sim {
namespace {

struct Instance {
  const void* anchor;
  std::string module;
  driver::RuntimeInstanceHooks hooks;
};

struct Instances {
  std::mutex mutex;
  std::vector<Instance> loaded;
  std::vector<TeardownEvent> teardown;
};

Instances& State() {
  static Instances* instances = new Instances;  // outlives every instance
  return *instances;
}

std::string ModuleOf(const void* anchor) {
  Dl_info info{};
  if (dladdr(anchor, &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

// Calls `use` with the hooks of the one instance whose module path contains
// `library_substring`.
template <typename Use>
auto WithInstance(const std::string& library_substring, Use use) {
  Instances& state = State();
  std::lock_guard lock(state.mutex);
  std::vector<const Instance*> matches;
  std::string modules;
  for (const Instance& i : state.loaded) {
    modules += " " + i.module;
    if (i.module.find(library_substring) != std::string::npos) {
      matches.push_back(&i);
    }
  }
  if (matches.size() != 1) {
    throw std::invalid_argument(
        "sim: " + std::to_string(matches.size()) +
        " runtime instances match \"" + library_substring + "\"; loaded:" +
        modules);
  }
  const Instance* found = matches.front();
  return use(found->hooks);
}

}  // namespace

int PendingConfigurations(const std::string& library_substring) {
  return WithInstance(library_substring, [](const auto& hooks) {
    return hooks.pending_configurations();
  });
}

cudaError_t PeekLastError(const std::string& library_substring) {
  return WithInstance(library_substring, [](const auto& hooks) {
    return hooks.peek_last_error();
  });
}

std::vector<TeardownEvent> TeardownEvents() {
  Instances& state = State();
  std::lock_guard lock(state.mutex);
  return state.teardown;
}

namespace driver {

void RegisterRuntimeInstance(const void* anchor, RuntimeInstanceHooks hooks) {
  std::string module = ModuleOf(anchor);
  Instances& state = State();
  std::lock_guard lock(state.mutex);
  state.loaded.push_back({anchor, std::move(module), hooks});
}

void UnregisterRuntimeInstance(const void* anchor) {
  Instances& state = State();
  std::lock_guard lock(state.mutex);
  std::erase_if(state.loaded,
                [&](const Instance& i) { return i.anchor == anchor; });
}

// Both come while the module is still mapped (from its exit handlers, at
// dlclose or exit), so dladdr still names it.
void RecordImageUnregistered(const void* anchor, bool runtime_alive) {
  TeardownEvent event{TeardownEvent::kImageUnregistered, ModuleOf(anchor),
                      runtime_alive};
  Instances& state = State();
  std::lock_guard lock(state.mutex);
  state.teardown.push_back(std::move(event));
}

void RecordRuntimeTornDown(const void* anchor) {
  TeardownEvent event{TeardownEvent::kRuntimeTornDown, ModuleOf(anchor), false};
  Instances& state = State();
  std::lock_guard lock(state.mutex);
  state.teardown.push_back(std::move(event));
}

void ClearTeardownEvents() {
  Instances& state = State();
  std::lock_guard lock(state.mutex);
  state.teardown.clear();
}

}  // namespace driver
}  // namespace sim
