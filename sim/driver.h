// The CPU device's driver stand-in: one per process, shared by every library's
// runtime instance, as libcuda.so.1 and the GPUs behind it are. Tests set up
// the simulated devices here and read what the libraries asked of them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <cuda_runtime.h>

// Exported from libsim_driver.so whatever the default visibility.
#pragma GCC visibility push(default)
namespace sim {

struct DeviceConfig {
  int major = 7, minor = 5;
  int max_shared_per_block_optin = 65536;  // cudaDevAttrMaxSharedMemoryPerBlockOptin
  int max_grid[3] = {2147483647, 65535, 65535};
  int max_block[3] = {1024, 1024, 64};
  int max_threads_per_block = 1024;
};

// A device of compute capability major.minor with that generation's limits
// (opt-in shared memory per block: 96 KiB on 7.0 and 7.2, 64 KiB on 7.5).
DeviceConfig DeviceConfigFor(int major, int minor);

// Replaces the set of devices (default: one 7.5 device). At most
// kMaxDevices; throws std::invalid_argument beyond that. What the libraries
// set per function and device (the dynamic shared memory limit) carries over
// to the new device at the same ordinal, as a library's per-device caches
// expect, but never lets a launch exceed that device's opt-in limit.
inline constexpr int kMaxDevices = 16;
void ConfigureDevices(std::vector<DeviceConfig> devices);

// false: no usable driver. Every runtime instance that starts afterwards fails
// as the real runtime does without libcuda.so.1: error 35 from every call and
// from cudaGetLastError, for good. Instances already started are unaffected.
void SetDriverPresent(bool present);

// Validate launches fully but do not run the kernels (host-path benchmarks).
void SetDryRun(bool dry_run);

// The calling host thread's current device, shared by all runtime instances
// as the current context is in real CUDA (default 0). cudaSetDevice sets it.
void SetCurrentDevice(int device);

// Counters and records, process-wide, reset by ResetCounters. They count the
// calls that reach the driver, i.e. from runtime instances that started.
int AttributeQueries(int device, int attribute);  // cudaDeviceGetAttribute calls
int FuncSetAttributeCalls(const void* func = nullptr);  // nullptr: all functions
int Launches();  // kernels accepted by cudaLaunchKernel (dry-run included)

struct LaunchRecord {
  std::string device_name;
  dim3 grid, block;
  size_t shared_bytes;
  void* stream;
  int device;
};
std::optional<LaunchRecord> LastLaunch();
void ResetCounters();

// "" if none. A kernel fault reported by the executor is kept here (the latest
// one) and also printed to stderr; taking it clears it.
std::string TakeDeviceFault();

// Introspection of one library's own runtime instance (the one linked into
// the loaded module whose path contains `library_substring`), for the calling
// host thread, without changing it: configurations pushed and not popped, and
// the error cudaPeekAtLastError would return. Throws std::invalid_argument
// unless exactly one loaded runtime instance matches.
int PendingConfigurations(const std::string& library_substring);
cudaError_t PeekLastError(const std::string& library_substring);

// The teardown of the runtime instances as their modules go (dlclose or
// exit), oldest first, kept after a module is gone and cleared by
// ResetCounters. A library's image is unregistered by the exit handler that
// its registration queues; its runtime instance is torn down when the
// instance's state (its registrations) is destroyed. The real runtime queues
// its own teardown before any image is registered, so the unregistration
// comes first and finds the instance alive.
struct TeardownEvent {
  enum Kind { kImageUnregistered, kRuntimeTornDown };
  Kind kind;
  std::string module;  // path of the module that holds the runtime instance
  bool runtime_alive;  // kImageUnregistered: the instance's state still existed
};
std::vector<TeardownEvent> TeardownEvents();

}  // namespace sim
#pragma GCC visibility pop
