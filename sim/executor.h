// The CPU device's executor: runs a grid of blocks, the threads of a block as
// fibers that switch only at synchronisation points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <vector_types.h>

#include "sim/device_api.h"
#include "sim/image.h"

namespace sim {

// Runs a whole grid and returns when every block has finished. `invoke` runs
// one device thread's body on that thread's fiber. Every block gets its own
// heap allocation of exactly `dynamic_shared_bytes`, filled with 0xff bytes
// (NaN as half or float), so that an overrun or a read before the first write
// shows. Returns "" on success, else a device fault: a barrier or warp
// collective that can never complete, a warp collective whose mask leaves
// out the calling lane or names a lane that has exited or does not exist, a
// shuffle reading a lane outside its mask, a misaligned matrix operand.
// After a fault no further block starts; the faulting block's threads end at
// their next synchronisation point.
SIM_API std::string RunGrid(Invoker invoke, void** args, dim3 grid, dim3 block,
                            size_t dynamic_shared_bytes);

// Order in which a block's runnable threads run at each switch: 0 (default)
// runs them in thread order; any other seed picks them at random, from a
// sequence fixed by the seed and the block index.
SIM_API void SetScheduleSeed(uint64_t seed);

// Host threads that run blocks in parallel: 1 runs every block on the
// launching thread; 0 (default) uses the hardware's concurrency.
SIM_API void SetBlockParallelism(int host_threads);

// True while running on a device fiber.
SIM_API bool OnDevice();

}  // namespace sim
