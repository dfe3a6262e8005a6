/*
 * Runs one thread block of a CPU-device launch on the calling host thread, with each device thread
 * as a fiber on a reused stack. Fibers hand control straight to the next ready fiber through
 * SwitchTarget, and control returns to Run only when none is ready: either every thread has exited
 * or the block is deadlocked. __syncthreads and warp collectives park a thread, and the last
 * thread to arrive makes the whole group ready. A fault, a C++ exception or a deadlock sets the
 * abort flag and wakes every parked thread, which then unwinds with BlockAbort. The free device
 * entry points find the block through the thread-local running pointer.
 */
#include "sim/block.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "sim/executor.h"

// Each host thread has its own copy of these. Run sets the block-wide ones once per block, and
// BeginRunning sets threadIdx on every switch into a fiber.
SIM_API __thread uint3 threadIdx = {0, 0, 0};
SIM_API __thread uint3 blockIdx = {0, 0, 0};
SIM_API __thread dim3 blockDim = dim3(0, 0, 0);
SIM_API __thread dim3 gridDim = dim3(0, 0, 0);

namespace sim {
namespace detail {
namespace {

// The runner whose fiber is executing on this host thread, else null.
__thread BlockRunner* running = nullptr;

// Unwinds a device thread whose block has ended with a fault.
struct BlockAbort {};

// The same 128-byte alignment that the GPU build gives dynamic shared memory.
constexpr std::align_val_t kSharedAlignment{128};

std::string Hex(unsigned v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

std::string Triple(uint3 v) {
  return "(" + std::to_string(v.x) + "," + std::to_string(v.y) + "," +
         std::to_string(v.z) + ")";
}

// Advances the state by a fixed increment, then mixes the result. PickReady calls it only when the
// launch has a nonzero schedule seed.
uint64_t SplitMix64(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Lanes join one collective only if these fields match. Differing pointers, leading dimensions or
// layouts within a group are faulted later instead of splitting the group.
bool SameGroup(const WarpCall& a, const WarpCall& b) {
  return a.op == b.op && a.mode == b.mode && a.mask == b.mask &&
         a.apply == b.apply;
}

// Undefined for zero; every caller passes a nonzero mask.
int LowestLane(unsigned lanes) { return __builtin_ctz(lanes); }

BlockRunner& Running() {
  if (running == nullptr) {
    std::fprintf(stderr, "sim: device function called outside a kernel\n");
    std::abort();
  }
  return *running;
}

}  // namespace

BlockRunner::BlockRunner() = default;

BlockRunner::~BlockRunner() {
  if (stacks_) StackSet::Release(std::move(stacks_));
}

std::string BlockRunner::Run(const BlockLaunch& launch, uint64_t index) {
  const dim3 g = launch.grid;
  const dim3 b = launch.block;
  launch_ = &launch;
  // x varies fastest. For example, grid (4,4,1) and index 6 give block (2,1,0).
  block_index_ = {static_cast<unsigned>(index % g.x),
                  static_cast<unsigned>(index / g.x % g.y),
                  static_cast<unsigned>(index / (uint64_t{g.x} * g.y))};
  thread_count_ = static_cast<int>(b.x * b.y * b.z);
  const int warps = (thread_count_ + 31) / 32;
  const size_t count = static_cast<size_t>(thread_count_);
  // Stacks from an earlier block are kept if there are enough of them; otherwise they are released
  // and a larger set is acquired.
  if (!stacks_ || stacks_->size() < count) {
    if (stacks_) StackSet::Release(std::move(stacks_));
    stacks_ = StackSet::Acquire(count);
  }
  threads_.resize(count);
  // Sized in whole warps so that Complete can read 32 slots even for a partial last warp. For
  // example, 48 threads give 2 warps and 64 slots.
  slots_.assign(static_cast<size_t>(warps) * 32, LaneSlot{});
  exited_lanes_.assign(static_cast<size_t>(warps), 0u);
  waiting_lanes_.assign(static_cast<size_t>(warps), 0u);
  ready_.resize(count);
  ready_head_ = 0;
  ready_count_ = 0;
  // The block index is mixed in so that blocks sharing one seed get different schedules.
  rng_ = launch.schedule_seed ^ (index * 0xd1b54a32d192ed03ull);
  live_ = thread_count_;
  at_barrier_ = 0;
  aborted_ = false;
  fault_.clear();
  current_ = -1;

  for (int t = 0; t < thread_count_; ++t) {
    Thread& th = threads_[static_cast<size_t>(t)];
    const unsigned u = static_cast<unsigned>(t);
    th.index = {u % b.x, u / b.x % b.y, u / (b.x * b.y)};
    th.fiber = MakeFiber((*stacks_)[t], &Entry);
    th.state = State::kExited;  // MakeReady moves it to kReady
    MakeReady(t);
  }

  shared_ = ::operator new(launch.dynamic_shared_bytes, kSharedAlignment);
  // Memory the kernel reads before writing holds 0xff bytes, not zeros.
  std::memset(shared_, 0xff, launch.dynamic_shared_bytes);
  blockIdx = block_index_;
  blockDim = b;
  gridDim = g;

  // The threads pass control among themselves; it comes back here when
  // none is ready: at the end, or in a deadlock.
  running = this;
  while (live_ > 0) {
    // No thread is ready while some are still live, which means a deadlock. The diagnosis is kept
    // only if no fault came first. Abort then wakes the parked threads so they can unwind.
    if (ready_count_ == 0) {
      if (fault_.empty()) fault_ = DiagnoseDeadlock();
      Abort();
      // No parked thread was woken, so nothing can make progress.
      if (ready_count_ == 0) break;  // nothing left that could end
      continue;
    }
    const int next = PickReady();
    BeginRunning(next);
    // This returns only when some fiber hands control back to host_.
    Switch(host_, threads_[next].fiber);
    current_ = -1;
  }
  running = nullptr;

  ::operator delete(shared_, kSharedAlignment);
  shared_ = nullptr;
  launch_ = nullptr;
  if (fault_.empty()) return {};
  return "block " + Triple(block_index_) + ": " + fault_;
}

// This is the first code on a new fiber. The fiber never returns: once the body ends, ExitTo
// passes control to the next ready thread or to the host.
void BlockRunner::Entry(transfer_t from) {
  EnterFiber(from);
  BlockRunner& self = *running;
  self.RunCurrent();
  FiberContext& me = self.threads_[self.current_].fiber;
  ExitTo(me, self.SwitchTarget());
}

void BlockRunner::RunCurrent() {
  const int me = current_;
  // A thread that first runs after the block has aborted skips the body entirely.
  if (!aborted_) {
    try {
      launch_->invoke(launch_->args);
    } catch (const BlockAbort&) {
    } catch (const std::exception& e) {
      Record(Describe(me) + " raised a C++ exception: " + e.what());
    } catch (...) {
      Record(Describe(me) + " raised a C++ exception");
    }
  }
  threads_[me].state = State::kExited;
  // Marks the lane in its warp's bitmask, so a later collective that names it faults.
  exited_lanes_[me / 32] |= 1u << (me % 32);
  --live_;
}

void BlockRunner::BeginRunning(int tid) {
  Thread& t = threads_[tid];
  t.state = State::kRunning;
  current_ = tid;
  threadIdx = t.index;
}

FiberContext& BlockRunner::SwitchTarget() {
  if (ready_count_ == 0) {
    current_ = -1;
    return host_;
  }
  const int next = PickReady();
  BeginRunning(next);
  return threads_[next].fiber;
}

void BlockRunner::Wait() {
  const int me = current_;
  FiberContext& to = SwitchTarget();
  // SwitchTarget may choose this same thread when it was made ready before suspending, as the last
  // arriver at a barrier is; in that case no switch happens.
  if (current_ != me) Switch(threads_[me].fiber, to);
  // Woken by Abort: unwinds to RunCurrent.
  if (aborted_) throw BlockAbort{};
}

void BlockRunner::MakeReady(int tid) {
  threads_[tid].state = State::kReady;
  // A ring buffer whose capacity is the thread count; the new id goes after the last queued entry.
  ready_[(ready_head_ + ready_count_) % ready_.size()] = tid;
  ++ready_count_;
}

int BlockRunner::PickReady() {
  const size_t n = ready_.size();
  // A seed of 0 keeps first-in-first-out order. Otherwise a random ready entry is swapped to the
  // head; for example, head 3 and k 2 swap slots 3 and 5.
  if (launch_->schedule_seed != 0 && ready_count_ > 1) {
    const size_t k = SplitMix64(rng_) % ready_count_;
    std::swap(ready_[ready_head_], ready_[(ready_head_ + k) % n]);
  }
  const int tid = ready_[ready_head_];
  ready_head_ = (ready_head_ + 1) % n;
  --ready_count_;
  return tid;
}

void BlockRunner::SyncThreads() {
  threads_[current_].state = State::kAtBarrier;
  // The barrier completes only when every thread of the block arrives. A thread that exited never
  // arrives, so the barrier ends in a deadlock and the divergence diagnosis.
  if (++at_barrier_ == thread_count_) {
    at_barrier_ = 0;
    for (int t = 0; t < thread_count_; ++t) {
      if (threads_[t].state == State::kAtBarrier) MakeReady(t);
    }
  }
  Wait();
}

unsigned BlockRunner::PresentLanes(int warp) const {
  const int n = thread_count_ - warp * 32;
  // The lanes that exist in this warp. For 48 threads, warp 1 has n 16 and gets 0xffff.
  return n >= 32 ? 0xffffffffu : (1u << n) - 1u;
}

void BlockRunner::WarpCollective(const WarpCall& call, LaneSlot& mine) {
  const int me = current_;
  const int warp = me / 32;
  const int lane = me % 32;
  // Each of these checks ends the block through Fault, which throws.
  if ((call.mask & (1u << lane)) == 0) {
    Fault(Calls(call) + ", which leaves out its own lane " +
          std::to_string(lane));
  }
  if (const unsigned absent = call.mask & ~PresentLanes(warp)) {
    Fault(Calls(call) + " naming lane " + std::to_string(LowestLane(absent)) +
          ", which is not a thread of the block");
  }
  if (const unsigned gone = call.mask & exited_lanes_[warp]) {
    Fault(Calls(call) + " naming lane " + std::to_string(LowestLane(gone)) +
          ", which has exited");
  }
  if (call.op == WarpOp::kShuffle &&
      (mine.width < 1 || mine.width > 32 || (mine.width & (mine.width - 1)))) {
    Fault(Calls(call) + " and width " + std::to_string(mine.width) +
          ", which is not a power of two from 1 to 32");
  }

  Thread& t = threads_[me];
  t.call = call;
  t.state = State::kAtWarp;
  slots_[me] = mine;
  unsigned& waiting = waiting_lanes_[warp];
  waiting |= 1u << lane;

  // The group is complete once every lane in the mask is waiting on an identical call. The lane
  // that completes it runs Complete for all of them and readies them, itself included.
  bool complete = (waiting & call.mask) == call.mask;
  for (unsigned m = call.mask; m != 0 && complete; m &= m - 1) {
    complete = SameGroup(threads_[warp * 32 + LowestLane(m)].call, call);
  }
  if (complete) {
    waiting &= ~call.mask;
    for (unsigned m = call.mask; m != 0; m &= m - 1) {
      const WarpCall& other = threads_[warp * 32 + LowestLane(m)].call;
      if (other.memory != call.memory || other.ldm != call.ldm ||
          other.layout != call.layout) {
        Fault("the lanes of warp " + std::to_string(warp) + " call " +
              call.name + " with different pointers, leading dimensions or " +
              "layouts");
      }
    }
    Complete(call, warp);
    for (unsigned m = call.mask; m != 0; m &= m - 1) {
      MakeReady(warp * 32 + LowestLane(m));
    }
  }
  Wait();
  // Picks up this lane's result, which Complete wrote.
  mine = slots_[me];
}

void BlockRunner::Complete(const WarpCall& call, int warp) {
  LaneSlot* lanes = &slots_[warp * 32];
  switch (call.op) {
    case WarpOp::kSyncWarp:
      return;
    case WarpOp::kShuffle: {
      uint64_t in[32];
      // A snapshot of every lane's value, so lanes handled early do not feed their new values to
      // later ones.
      for (int l = 0; l < 32; ++l) in[l] = lanes[l].value;
      // The source lane as shfl.sync picks it: `width` splits the warp into
      // segments; a source past the segment's end (or before its start, for
      // up) reads the lane's own value.
      for (unsigned m = call.mask; m != 0; m &= m - 1) {
        const int l = LowestLane(m);
        const int b = lanes[l].source & 31;
        const int seg = (32 - lanes[l].width) & 31;
        const int clamp = call.mode == kShflUp ? 0 : 31;
        // Example with width 8: seg is 24. For lane 13, min_lane is 8, and max_lane is 15 for
        // down, idx and xor. A down shuffle by 3 gives 16, which is out of range, so lane 13 reads
        // its own value; idx 2 reads lane 10. For up, max_lane is the segment start 8, and j must
        // not fall below it.
        const int max_lane = (l & seg) | (clamp & ~seg);
        const int min_lane = l & seg;
        int j = l;
        bool in_range = false;
        switch (call.mode) {
          case kShflIdx:
            j = min_lane | (b & ~seg);
            in_range = j <= max_lane;
            break;
          case kShflUp:
            j = l - b;
            in_range = j >= max_lane;
            break;
          case kShflDown:
            j = l + b;
            in_range = j <= max_lane;
            break;
          default:
            j = l ^ b;
            in_range = j <= max_lane;
            break;
        }
        if (!in_range) j = l;
        if ((call.mask & (1u << j)) == 0) {
          Fault(Describe(warp * 32 + l) + " calls " + call.name +
                " with mask " + Hex(call.mask) + " and reads lane " +
                std::to_string(j) + ", which is outside the mask");
        }
        lanes[l].value = in[j];
      }
      return;
    }
    case WarpOp::kVote: {
      unsigned ballot = 0;
      for (unsigned m = call.mask; m != 0; m &= m - 1) {
        const int l = LowestLane(m);
        if (lanes[l].value != 0) ballot |= 1u << l;
      }
      uint64_t result = ballot;
      // The other modes return the ballot bitmask itself.
      if (call.mode == kVoteAll) result = ballot == call.mask;
      if (call.mode == kVoteAny) result = ballot != 0;
      for (unsigned m = call.mask; m != 0; m &= m - 1) {
        lanes[LowestLane(m)].value = result;
      }
      return;
    }
    case WarpOp::kMatrix:
      call.apply(call, lanes);
      return;
  }
}

void BlockRunner::Record(const std::string& what) {
  // Only the first fault is kept; later calls still abort.
  if (fault_.empty()) fault_ = what;
  Abort();
}

void BlockRunner::Fault(const std::string& what) {
  Record(what);
  throw BlockAbort{};
}

void BlockRunner::Abort() {
  aborted_ = true;
  // Clears pending collective arrivals, so the woken threads cannot complete a group.
  waiting_lanes_.assign(waiting_lanes_.size(), 0u);
  for (int t = 0; t < thread_count_; ++t) {
    const State s = threads_[t].state;
    // The current thread is skipped: it is unwinding or exiting on its own.
    if (t != current_ && (s == State::kAtBarrier || s == State::kAtWarp)) {
      MakeReady(t);
    }
  }
}

std::string BlockRunner::Calls(const WarpCall& call) const {
  return Describe(current_) + " calls " + call.name + " with mask " +
         Hex(call.mask);
}

std::string BlockRunner::DescribeCurrent() const { return Describe(current_); }

std::string BlockRunner::Describe(int tid) const {
  return "thread " + Triple(threads_[tid].index);
}

std::string BlockRunner::DiagnoseDeadlock() const {
  auto waits_at = [](const WarpCall& c) {
    return std::string(c.name) + " (mask " + Hex(c.mask) + ")";
  };
  // First pass: a thread at a collective that names a lane which has exited, is at the barrier, or
  // is at a different collective.
  for (int t = 0; t < thread_count_; ++t) {
    const Thread& th = threads_[t];
    if (th.state != State::kAtWarp) continue;
    const int warp = t / 32;
    for (unsigned m = th.call.mask; m != 0; m &= m - 1) {
      const int l = LowestLane(m);
      const Thread& u = threads_[warp * 32 + l];
      const std::string head = Describe(t) + " waits at " + waits_at(th.call) +
                               " for lane " + std::to_string(l) + ", which ";
      if (u.state == State::kExited) return head + "has exited";
      if (u.state == State::kAtBarrier) return head + "waits at __syncthreads";
      if (u.state == State::kAtWarp && !SameGroup(u.call, th.call)) {
        return head + "waits at " + waits_at(u.call);
      }
    }
  }
  // Second pass: a thread at the barrier while another thread has exited or waits at a collective.
  for (int t = 0; t < thread_count_; ++t) {
    if (threads_[t].state != State::kAtBarrier) continue;
    for (int u = 0; u < thread_count_; ++u) {
      const Thread& other = threads_[u];
      if (other.state == State::kExited) {
        return "barrier divergence: " + Describe(t) +
               " waits at __syncthreads, which " + Describe(u) +
               " has exited without reaching";
      }
      if (other.state == State::kAtWarp) {
        return "barrier divergence: " + Describe(t) +
               " waits at __syncthreads while " + Describe(u) + " waits at " +
               waits_at(other.call);
      }
    }
  }
  return "deadlock: no thread of the block can continue";
}

// Device-side entry points (sim/device_api.h).

void SyncThreads() { Running().SyncThreads(); }

void WarpCollective(const WarpCall& call, LaneSlot& mine) {
  Running().WarpCollective(call, mine);
}

void* DynamicShared() { return Running().dynamic_shared(); }

void Fault(const std::string& what) {
  BlockRunner& runner = Running();
  runner.Fault(runner.DescribeCurrent() + " " + what);
}

}  // namespace detail

bool OnDevice() {
  // This is false on the host stack of Run, where current_ is -1. That is how a kernel function
  // tells a host call from its body running on a fiber.
  return detail::running != nullptr && detail::running->on_fiber();
}

}  // namespace sim
