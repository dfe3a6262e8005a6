// A fixture that gives each test a fresh CPU device: one device of the given
// compute capability, counters at zero, kernels really run, and no device
// fault left behind.
#pragma once

#include <vector>

#include <gtest/gtest.h>

#include "sim/driver.h"

namespace volta::test {

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { UseDevices({Device(7, 0)}); }
  void TearDown() override {
    sim::SetDryRun(false);
    EXPECT_EQ(sim::TakeDeviceFault(), "");
  }

  static sim::DeviceConfig Device(int major, int minor) {
    return sim::DeviceConfigFor(major, minor);
  }
  static void UseDevices(std::vector<sim::DeviceConfig> devices) {
    sim::ConfigureDevices(std::move(devices));
    sim::SetCurrentDevice(0);
    sim::SetDryRun(false);
    sim::ResetCounters();
  }
};

}  // namespace volta::test
