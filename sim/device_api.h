// What device code calls in the CPU device: the built-in variables, the block
// barrier, warp collectives and the block's dynamic shared memory. Kernels use
// these through sim/device.h and sim/wmma.h, never directly.
#pragma once

#include <cstdint>
#include <string>

#include <vector_types.h>

#define SIM_API __attribute__((visibility("default")))

// The built-in variables of the device thread running on this host thread.
// The executor sets them at every switch; a block's fibers never leave the
// host thread that runs the block, so a host-thread variable is the device
// thread's own.
extern SIM_API __thread uint3 threadIdx;
extern SIM_API __thread uint3 blockIdx;
extern SIM_API __thread dim3 blockDim;
extern SIM_API __thread dim3 gridDim;

namespace sim::detail {

enum class WarpOp : uint8_t { kSyncWarp, kShuffle, kVote, kMatrix };
enum ShuffleMode : int { kShflIdx, kShflUp, kShflDown, kShflXor };
enum VoteMode : int { kVoteBallot, kVoteAll, kVoteAny };

// One lane's operands and results in a warp collective.
struct LaneSlot {
  uint64_t value = 0;  // in: shuffle operand or vote predicate; out: result
  int source = 0;      // shuffle: lane, delta or lane mask
  int width = 32;      // shuffle: segment width
  void* fragments[4] = {};  // matrix ops: this lane's fragments
};

struct WarpCall;
// A matrix operation, run once for the whole warp when every lane has arrived.
using WarpApply = void (*)(const WarpCall& call, LaneSlot* lanes);

// A warp collective as one lane calls it. The lanes named in `mask` meet when
// each has called a collective with the same op, mode, mask and apply; for
// matrix ops they must then agree on memory, ldm and layout too.
struct WarpCall {
  WarpOp op;
  int mode;
  unsigned mask;
  const char* name;  // for fault messages
  WarpApply apply = nullptr;
  const void* memory = nullptr;
  unsigned ldm = 0;
  int layout = 0;
};

SIM_API void SyncThreads();
// Blocks until the collective completes; `mine` then holds this lane's
// result.
SIM_API void WarpCollective(const WarpCall& call, LaneSlot& mine);
SIM_API void* DynamicShared();
// Reports a device fault of the calling thread ("thread (x,y,z) " + what)
// and ends its block.
[[noreturn]] SIM_API void Fault(const std::string& what);

}  // namespace sim::detail
