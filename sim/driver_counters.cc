// What the libraries asked of the driver, for tests to read: attribute
// queries per device and attribute, function attribute settings per function,
// accepted launches and the latest one.
#include "sim/driver_counters.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "sim/driver.h"
#include "sim/driver_instances.h"

namespace sim {
namespace {

// Queries for valid ordinals and known attributes count without a lock;
// anything else (invalid ordinals included) goes to a map.
constexpr int kAttributeSlots = 256;
std::atomic<int> attribute_queries[kMaxDevices][kAttributeSlots];

std::atomic<int> launches{0};

struct Counters {
  std::mutex mutex;
  std::map<std::pair<int, int>, int> other_attribute_queries;
  std::unordered_map<const void*, int> func_set_attribute_calls;
  int func_set_attribute_total = 0;

  // The latest accepted launch; the name is copied so the record survives
  // the library that launched.
  bool has_launch = false;
  char device_name[512] = {};
  dim3 grid, block;
  size_t shared_bytes = 0;
  void* stream = nullptr;
  int device = 0;
};

Counters& State() {
  static Counters* counters = new Counters;  // outlives every runtime instance
  return *counters;
}

bool InTable(int device, int attribute) {
  return device >= 0 && device < kMaxDevices && attribute >= 0 &&
         attribute < kAttributeSlots;
}

}  // namespace

namespace driver {

void CountAttributeQuery(int device, int attribute) {
  if (InTable(device, attribute)) {
    attribute_queries[device][attribute].fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Counters& c = State();
  std::lock_guard lock(c.mutex);
  ++c.other_attribute_queries[{device, attribute}];
}

void CountFuncSetAttribute(const void* func) {
  Counters& c = State();
  std::lock_guard lock(c.mutex);
  ++c.func_set_attribute_calls[func];
  ++c.func_set_attribute_total;
}

void CountLaunch(const LaunchRequest& r) {
  launches.fetch_add(1, std::memory_order_relaxed);
  Counters& c = State();
  const char* name = r.device_name ? r.device_name : "";
  const size_t length = std::min(std::strlen(name), sizeof c.device_name - 1);
  std::lock_guard lock(c.mutex);
  c.has_launch = true;
  std::memcpy(c.device_name, name, length);
  c.device_name[length] = '\0';
  c.grid = r.grid;
  c.block = r.block;
  c.shared_bytes = r.shared_bytes;
  c.stream = r.stream;
  c.device = r.device;
}

}  // namespace driver

int AttributeQueries(int device, int attribute) {
  if (InTable(device, attribute)) {
    return attribute_queries[device][attribute].load(std::memory_order_relaxed);
  }
  Counters& c = State();
  std::lock_guard lock(c.mutex);
  auto it = c.other_attribute_queries.find({device, attribute});
  return it == c.other_attribute_queries.end() ? 0 : it->second;
}

int FuncSetAttributeCalls(const void* func) {
  Counters& c = State();
  std::lock_guard lock(c.mutex);
  if (func == nullptr) return c.func_set_attribute_total;
  auto it = c.func_set_attribute_calls.find(func);
  return it == c.func_set_attribute_calls.end() ? 0 : it->second;
}

int Launches() { return launches.load(std::memory_order_relaxed); }

std::optional<LaunchRecord> LastLaunch() {
  Counters& c = State();
  std::lock_guard lock(c.mutex);
  if (!c.has_launch) return std::nullopt;
  return LaunchRecord{c.device_name, c.grid,   c.block,
                      c.shared_bytes, c.stream, c.device};
}

void ResetCounters() {
  for (auto& row : attribute_queries) {
    for (auto& n : row) n.store(0, std::memory_order_relaxed);
  }
  launches.store(0, std::memory_order_relaxed);
  driver::ClearTeardownEvents();
  Counters& c = State();
  std::lock_guard lock(c.mutex);
  // Zeroed rather than erased: counting a key seen before allocates nothing.
  for (auto& entry : c.other_attribute_queries) entry.second = 0;
  for (auto& entry : c.func_set_attribute_calls) entry.second = 0;
  c.func_set_attribute_total = 0;
  c.has_launch = false;
}

}  // namespace sim
