// Fiber stacks and stack switching for the device threads of a block.
//
// A block's threads run as fcontext fibers (Boost.Context's switch primitive)
// on the host thread that runs the block, switching directly from one to the
// next. Switches tell AddressSanitizer and ThreadSanitizer about the stack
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

// One side of a switch: a device thread's fiber, or the host thread's own
// stack where the block's scheduler runs.
struct FiberContext {
  fcontext_t context = nullptr;  // where it resumes; valid while suspended
  // The stack as the sanitizers see it; for the host stack, learnt when the
  // first fiber starts.
  const void* stack_bottom = nullptr;
  size_t stack_size = 0;
  void* asan_fake_stack = nullptr;
  void* tsan_fiber = nullptr;
};

// A host thread's own context, to switch from and back to.
FiberContext HostContext();

// A fiber that starts `entry` on `stack`; `entry` must begin with
// EnterFiber and never return.
FiberContext MakeFiber(const StackSet::Stack& stack, void (*entry)(transfer_t));

// Suspends `from`, which is running, and runs `to`. Returns when some
// context switches back to `from`.
void Switch(FiberContext& from, FiberContext& to);

// First statement of a fiber's entry: completes the switch that started it.
void EnterFiber(transfer_t from);

// Leaves `from`, the running fiber, for good and runs `to`.
[[noreturn]] void ExitTo(FiberContext& from, FiberContext& to);

}  // namespace sim::detail
