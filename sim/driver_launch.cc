// Accepted launches: counted and recorded, then run to completion on the
// executor (kernels run synchronously at launch, which is stream order), unless
// the driver only validates. A device fault is kept for TakeDeviceFault.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "sim/driver.h"
#include "sim/driver_api.h"
#include "sim/driver_counters.h"
#include "sim/executor.h"

namespace sim {
namespace {

std::atomic<bool> dry_run{false};

struct Faults {
  std::mutex mutex;
  std::string latest;
};

Faults& State() {
  static Faults* faults = new Faults;  // outlives every runtime instance
  return *faults;
}

}  // namespace

void SetDryRun(bool on) { dry_run.store(on, std::memory_order_relaxed); }

std::string TakeDeviceFault() {
  Faults& f = State();
  std::lock_guard lock(f.mutex);
  return std::exchange(f.latest, std::string());
}

namespace driver {

void Launch(const LaunchRequest& r) {
  CountLaunch(r);
  if (dry_run.load(std::memory_order_relaxed)) return;
  std::string fault =
      RunGrid(r.invoke, r.args, r.grid, r.block, r.shared_bytes);
  if (fault.empty()) return;
  std::fprintf(stderr, "sim: device fault in %s on device %d: %s\n",
               r.device_name, r.device, fault.c_str());
  Faults& f = State();
  std::lock_guard lock(f.mutex);
  f.latest = std::move(fault);
}

}  // namespace driver
}  // namespace sim
