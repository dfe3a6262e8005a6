// Fiber stacks and stack switching for the device threads of a block.
//
// A block's threads run as fcontext fibers (Boost.Context's switch primitive,
// about 15 ns a switch) on the host thread that runs the block; the block's
// scheduler runs on that host thread's own stack and every switch goes through
// it. Switches tell AddressSanitizer and ThreadSanitizer about the stack
// change, which they need to follow fibers.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/context/detail/fcontext.hpp>

namespace sim::detail {

using boost::context::detail::fcontext_t;
using boost::context::detail::transfer_t;

// A set of fiber stacks, each above a guard page so that an overflow faults
// instead of running into the neighbouring stack. Sets are cached for the
// whole process: a block takes one, uses it, and hands it back.
class StackSet {
 public:
  struct Stack {
    char* bottom;  // lowest usable address
    size_t size;
    void* tsan_fiber;  // ThreadSanitizer's fiber for this stack, if any
  };

  // A set with at least `count` stacks.
  static std::unique_ptr<StackSet> Acquire(size_t count);
  static void Release(std::unique_ptr<StackSet> set);

  ~StackSet();
  size_t size() const { return stacks_.size(); }
  const Stack& operator[](size_t i) const { return stacks_[i]; }

 private:
  explicit StackSet(size_t count);

  char* region_ = nullptr;
  size_t region_bytes_ = 0;
  std::vector<Stack> stacks_;
};

// The scheduler's side of the switches: its own stack as the sanitizers see
// it, filled in when the first fiber starts.
struct SchedulerStack {
  fcontext_t context = nullptr;
  void* asan_fake_stack = nullptr;
  const void* bottom = nullptr;
  size_t size = 0;
  void* tsan_fiber = nullptr;
};

// Prepares a fiber to start `entry` on `stack`.
fcontext_t MakeFiber(const StackSet::Stack& stack, void (*entry)(transfer_t));

// Scheduler -> fiber. Returns the fiber's context as it suspended (or
// finished). `data` reaches the fiber's entry the first time.
fcontext_t SwitchToFiber(SchedulerStack& scheduler, fcontext_t fiber,
                         const StackSet::Stack& stack, void* data);

// Fiber -> scheduler; returns when the scheduler resumes this fiber.
// `fake_stack` is the fiber's own save slot for AddressSanitizer.
void SwitchToScheduler(SchedulerStack& scheduler, void** fake_stack);

// First statement of a fiber's entry: completes the switch that started it.
void StartedOnFiber(SchedulerStack& scheduler, transfer_t from);

// Last statement of a fiber's entry: leaves the fiber for good.
[[noreturn]] void ExitFiber(SchedulerStack& scheduler);

}  // namespace sim::detail
