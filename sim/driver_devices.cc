// The simulated devices, whether a driver is there at all, and each host
// thread's current device.
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "sim/driver.h"
#include "sim/driver_api.h"

namespace sim {
namespace {

// Never changed after Publish, so a reader holding a pointer to it sees the whole vector as it was
// built.
struct DeviceTable {
  std::vector<DeviceConfig> devices;
};

// Runtime instances read the table without a lock while a test may replace
// it, so replaced tables stay alive until the process ends.
struct Devices {
  std::mutex mutex;
  // Owns every table ever published; none is freed, so a pointer loaded from current stays valid
  // for the process.
  std::vector<std::unique_ptr<const DeviceTable>> tables;
  std::atomic<const DeviceTable*> current{nullptr};

  // DeviceConfig{} defaults to 7.5, so the process starts with one 7.5 device.
  Devices() { Publish({DeviceConfig{}}); }
  // Callers hold mutex, except the constructor, which no other thread can reach yet. The release
  // store pairs with the acquire loads in DeviceCount and GetDevice, so a reader sees the table
  // fully built. An empty vector is accepted and makes DeviceCount return 0.
  void Publish(std::vector<DeviceConfig> devices) {
    tables.push_back(std::make_unique<const DeviceTable>(
        DeviceTable{std::move(devices)}));
    current.store(tables.back().get(), std::memory_order_release);
  }
};

Devices& State() {
  // Never deleted, so the table outlives static destruction.
  static Devices* devices = new Devices;  // outlives every runtime instance
  return *devices;
}

std::atomic<bool> driver_present{true};
// Each host thread starts at device 0; SetCurrentDevice stores any value without checking it
// against the table.
thread_local int current_device = 0;

}  // namespace

DeviceConfig DeviceConfigFor(int major, int minor) {
  DeviceConfig d;
  d.major = major;
  d.minor = minor;
  // For example, 7.0 and 7.2 give 98304 (96 KiB), while 7.5 or 8.0 give 65536; the other fields
  // keep DeviceConfig's defaults.
  d.max_shared_per_block_optin = (major == 7 && minor < 5) ? 98304 : 65536;
  return d;
}

void ConfigureDevices(std::vector<DeviceConfig> devices) {
  // Checked before taking the lock, so nothing is published when it throws.
  if (devices.size() > static_cast<size_t>(kMaxDevices)) {
    throw std::invalid_argument("sim::ConfigureDevices: more than kMaxDevices");
  }
  Devices& state = State();
  std::lock_guard lock(state.mutex);
  state.Publish(std::move(devices));
}

void SetDriverPresent(bool present) {
  driver_present.store(present, std::memory_order_release);
}

void SetCurrentDevice(int device) { current_device = device; }

namespace driver {

bool Present() { return driver_present.load(std::memory_order_acquire); }

int DeviceCount() {
  return static_cast<int>(
      State().current.load(std::memory_order_acquire)->devices.size());
}

bool GetDevice(int ordinal, DeviceConfig* out) {
  const DeviceTable* table = State().current.load(std::memory_order_acquire);
  // Bounds are checked against the table loaded once above, so a concurrent ConfigureDevices
  // cannot change them partway through.
  if (ordinal < 0 || static_cast<size_t>(ordinal) >= table->devices.size()) {
    return false;
  }
  *out = table->devices[ordinal];
  return true;
}

int CurrentDevice() { return current_device; }

bool AttributeValue(const DeviceConfig& d, int attribute, int* value) {
  // True for 7.0 through 7.4; 7.5 and other majors take the second value in each choice below.
  const bool volta = d.major == 7 && d.minor < 5;
  int v;
  switch (attribute) {
    case cudaDevAttrMaxThreadsPerBlock: v = d.max_threads_per_block; break;
    case cudaDevAttrMaxBlockDimX: v = d.max_block[0]; break;
    case cudaDevAttrMaxBlockDimY: v = d.max_block[1]; break;
    case cudaDevAttrMaxBlockDimZ: v = d.max_block[2]; break;
    case cudaDevAttrMaxGridDimX: v = d.max_grid[0]; break;
    case cudaDevAttrMaxGridDimY: v = d.max_grid[1]; break;
    case cudaDevAttrMaxGridDimZ: v = d.max_grid[2]; break;
    case cudaDevAttrMaxSharedMemoryPerBlock: v = 49152; break;
    case cudaDevAttrTotalConstantMemory: v = 65536; break;
    case cudaDevAttrWarpSize: v = 32; break;
    case cudaDevAttrMaxRegistersPerBlock: v = 65536; break;
    case cudaDevAttrClockRate: v = volta ? 1530000 : 1590000; break;
    case cudaDevAttrMultiProcessorCount:
      // Minor 2 gives 8 whatever the major: 7.2 gives 8, 7.0 gives 80, 7.5 gives 40.
      v = d.minor == 2 ? 8 : (volta ? 80 : 40);
      break;
    case cudaDevAttrConcurrentKernels: v = 1; break;
    case cudaDevAttrL2CacheSize: v = volta ? 6291456 : 4194304; break;
    case cudaDevAttrMaxThreadsPerMultiProcessor: v = volta ? 2048 : 1024; break;
    case cudaDevAttrUnifiedAddressing: v = 1; break;
    case cudaDevAttrComputeCapabilityMajor: v = d.major; break;
    case cudaDevAttrComputeCapabilityMinor: v = d.minor; break;
    case cudaDevAttrMaxSharedMemoryPerMultiprocessor:
      v = d.max_shared_per_block_optin;  // no per-block reservation on 7.x
      break;
    case cudaDevAttrMaxRegistersPerMultiprocessor: v = 65536; break;
    case cudaDevAttrCooperativeLaunch: v = 1; break;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin:
      v = d.max_shared_per_block_optin;
      break;
    case cudaDevAttrMaxBlocksPerMultiprocessor: v = volta ? 32 : 16; break;
    case cudaDevAttrReservedSharedMemoryPerBlock: v = 0; break;
    // An unknown attribute leaves *value untouched.
    default: return false;
  }
  *value = v;
  return true;
}

}  // namespace driver
}  // namespace sim
