/*
 * Carves fiber stacks out of one anonymous mapping per set, each stack behind an inaccessible
 * guard page, and keeps idle sets in a process-wide cache that Acquire searches for the smallest
 * fit and Release refills. MakeFiber prepares an fcontext on a stack, and Switch, EnterFiber and
 * ExitTo perform the jumps. Each jump passes the address of the FiberContext being left, so the
 * side that lands stores where that context resumes. Around every jump the target stack's bounds
 * go to AddressSanitizer and the target fiber to ThreadSanitizer, when those are built in.
 */
#include "sim/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
// GCC signals AddressSanitizer with __SANITIZE_ADDRESS__ and Clang through __has_feature, so
// either compiler sets SIM_ASAN.
#define SIM_ASAN 1
#include <sanitizer/common_interface_defs.h>
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_ASAN 1
#include <sanitizer/common_interface_defs.h>
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define SIM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SIM_TSAN 1
#endif
#endif

#if defined(SIM_TSAN)
// ThreadSanitizer's fiber interface (the runtime has it; GCC's headers do not
// declare it).
extern "C" {
void* __tsan_get_current_fiber(void);
void* __tsan_create_fiber(unsigned flags);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
}
#endif

namespace sim::detail {
namespace {

// Instrumented frames are several times larger under the sanitizers.
#if defined(SIM_ASAN) || defined(SIM_TSAN)
constexpr size_t kStackBytes = 512 * 1024;
#else
constexpr size_t kStackBytes = 64 * 1024;
#endif

// Idle stack sets, shared by every host thread that runs blocks; the mutex guards the vector.
struct Cache {
  std::mutex mutex;
  std::vector<std::unique_ptr<StackSet>> sets;
};

Cache& TheCache() {
  // Allocated and never deleted, so no exit-time destructor can pull the cache away from a late
  // Acquire or Release.
  static Cache* cache = new Cache;  // lives as long as the process
  return *cache;
}

inline void AsanStart(void** fake_stack, const void* bottom, size_t size) {
#if defined(SIM_ASAN)
  __sanitizer_start_switch_fiber(fake_stack, bottom, size);
#endif
}

inline void AsanFinish(void* fake_stack, const void** bottom_old,
                       size_t* size_old) {
#if defined(SIM_ASAN)
  __sanitizer_finish_switch_fiber(fake_stack, bottom_old, size_old);
#endif
}

inline void TsanSwitch(void* fiber) {
#if defined(SIM_TSAN)
  __tsan_switch_to_fiber(fiber, 0);
#endif
}

}  // namespace

StackSet::StackSet(size_t count) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Each slot is one guard page followed by kStackBytes of stack; with 4096-byte pages and 64 KiB
  // stacks, 32 stacks map 32 * 69632 = 2228224 bytes.
  const size_t slot = page + kStackBytes;
  region_bytes_ = slot * count;
  void* region = mmap(nullptr, region_bytes_, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                      -1, 0);
  // Acquire lets this exception propagate, so a failed mapping reaches its caller as bad_alloc.
  if (region == MAP_FAILED) throw std::bad_alloc();
  region_ = static_cast<char*>(region);
  stacks_.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    char* guard = region_ + i * slot;
    // The lowest page of each slot becomes inaccessible, so a stack growing down past its bottom
    // faults.
    mprotect(guard, page, PROT_NONE);
    void* tsan_fiber = nullptr;
#if defined(SIM_TSAN)
    tsan_fiber = __tsan_create_fiber(0);
#endif
    // Stack tops a whole number of pages apart would share cache sets, and a
    // block's fibers run their hottest frames at the same depth.
    const size_t stagger = (i % 64) * 64;
    // The bottom stays just above the guard and only the top moves down; stack 65 gets (65 % 64) *
    // 64 = 64 bytes less, and the offsets repeat every 64 stacks.
    stacks_.push_back({guard + page, kStackBytes - stagger, tsan_fiber});
  }
}

StackSet::~StackSet() { munmap(region_, region_bytes_); }

// Worked example: with cached sets of 32, 128 and 256 stacks, a request for 100 takes the 128 set,
// so a caller can receive more stacks than it asked for.
std::unique_ptr<StackSet> StackSet::Acquire(size_t count) {
  Cache& cache = TheCache();
  {
    std::lock_guard lock(cache.mutex);
    // The smallest cached set that is large enough.
    auto best = cache.sets.end();
    for (auto it = cache.sets.begin(); it != cache.sets.end(); ++it) {
      if ((*it)->size() >= count &&
          (best == cache.sets.end() || (*it)->size() < (*best)->size())) {
        best = it;
      }
    }
    if (best != cache.sets.end()) {
      std::unique_ptr<StackSet> set = std::move(*best);
      cache.sets.erase(best);
      return set;
    }
  }
  // Built after the lock is dropped, so mapping memory does not hold up other threads' Acquire and
  // Release.
  return std::unique_ptr<StackSet>(new StackSet(count));
}

void StackSet::Release(std::unique_ptr<StackSet> set) {
  Cache& cache = TheCache();
  std::lock_guard lock(cache.mutex);
  // Sets handed back stay mapped until a later Acquire takes them again.
  cache.sets.push_back(std::move(set));
}

// The host's context and stack bounds stay empty here; the first Switch fills the context and
// EnterFiber the bounds.
FiberContext HostContext() {
  FiberContext host;
#if defined(SIM_TSAN)
  host.tsan_fiber = __tsan_get_current_fiber();
#endif
  return host;
}

FiberContext MakeFiber(const StackSet::Stack& stack,
                       void (*entry)(transfer_t)) {
  FiberContext fiber;
  // make_fcontext takes the top of the stack, since stacks grow downwards.
  fiber.context = boost::context::detail::make_fcontext(
      stack.bottom + stack.size, stack.size, entry);
  fiber.stack_bottom = stack.bottom;
  fiber.stack_size = stack.size;
  fiber.tsan_fiber = stack.tsan_fiber;
  return fiber;
}

// Every jump carries the FiberContext it leaves, so that the side it lands
// on can record where that one resumes.
void Switch(FiberContext& from, FiberContext& to) {
  AsanStart(&from.asan_fake_stack, to.stack_bottom, to.stack_size);
  TsanSwitch(to.tsan_fiber);
  const transfer_t back = boost::context::detail::jump_fcontext(to.context, &from);
  // back.data is whichever context jumped back here, not necessarily `to`, so its resume point is
  // saved for a later Switch to it.
  static_cast<FiberContext*>(back.data)->context = back.fctx;
  AsanFinish(from.asan_fake_stack, nullptr, nullptr);
}

// A new fiber has no earlier Switch call to return into, so this does that call's second half.
void EnterFiber(transfer_t from) {
  auto* previous = static_cast<FiberContext*>(from.data);
  previous->context = from.fctx;
  const void* bottom = nullptr;
  size_t size = 0;
  AsanFinish(nullptr, &bottom, &size);
  // Only the host context arrives without bounds; AddressSanitizer reports the stack just left,
  // which on the first entry from the host is the host thread's own.
  if (previous->stack_bottom == nullptr) {
    previous->stack_bottom = bottom;
    previous->stack_size = size;
  }
}

void ExitTo(FiberContext& from, FiberContext& to) {
  // A null fake-stack slot tells AddressSanitizer this fiber's stack is being left for good.
  AsanStart(nullptr, to.stack_bottom, to.stack_size);
  TsanSwitch(to.tsan_fiber);
  boost::context::detail::jump_fcontext(to.context, &from);
  std::abort();  // a finished fiber is never resumed
}

}  // namespace sim::detail
