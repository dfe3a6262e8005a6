// Inside the driver stand-in: the runtime instances' teardown record, which
// ResetCounters clears with the counters.
#pragma once

namespace sim::driver {

void ClearTeardownEvents();

}  // namespace sim::driver
