// Inside the driver stand-in: where an accepted launch is counted and
// recorded.
#pragma once

#include "sim/driver_api.h"

namespace sim::driver {

void CountLaunch(const LaunchRequest& request);

}  // namespace sim::driver
