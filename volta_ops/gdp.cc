/*
 * Validates the operands of the gated-matmul call, then makes a launch attempt on the caller's
 * stream. GdpImpl reads M from x and N from w1 and rejects devices below compute capability 7.5,
 * using ComputeCapability. It also rejects an N that is not a multiple of 8. It then pushes a grid
 * of 64-by-64 tiles with 128 threads and 12288 bytes of shared memory. The call's result is the
 * runtime's last error, read by LaunchOutcome with the volta_gdp prefix.
 */
#include "volta_ops/gdp.h"

#include <cstdint>
#include <string>

#include "common/launch.h"

namespace ffi = volta::ffi;

namespace {

constexpr int kTile = 64;
constexpr int kThreads = 128;
constexpr size_t kSharedBytes = 12288;
constexpr int kMinCapability = 75;  // mma.sync.m16n8k8
constexpr char kLaunchPrefix[] = "volta_gdp launch: ";

// Compute capability as 10 * major + minor; 0 for what a failed query leaves
// unwritten. A failed query is not left pending on the thread, where the next
// call's launch check would report it as its own failure.
int ComputeCapability(int device_ordinal) {
  int major = 0;
  int minor = 0;
  const cudaError_t major_status = cudaDeviceGetAttribute(
      &major, cudaDevAttrComputeCapabilityMajor, device_ordinal);
  const cudaError_t minor_status = cudaDeviceGetAttribute(
      &minor, cudaDevAttrComputeCapabilityMinor, device_ordinal);
  if (major_status != cudaSuccess || minor_status != cudaSuccess) {
    (void)cudaGetLastError();
  }
  return 10 * major + minor;
}

}  // namespace

ffi::Error GdpImpl(cudaStream_t stream, int device_ordinal,
                   ffi::Buffer<ffi::F16> x, ffi::Buffer<ffi::F16> w1,
                   ffi::Buffer<ffi::F16> b1, ffi::Buffer<ffi::F16> w2,
                   ffi::Buffer<ffi::F16> b2, ffi::Buffer<ffi::F16> row_scale,
                   ffi::ResultBuffer<ffi::F16> out) {
  if (x.dimensions().size() != 2) {
    return ffi::Error::InvalidArgument("x must be [M,K]");
  }
  if (w1.dimensions().size() < 2) {
    return ffi::Error::InvalidArgument("w1 must be [K,N]");
  }
  // Only M (rows of x) and N (columns of w1) are read here; the rank checks above keep both index
  // reads in range.
  const int m = static_cast<int>(x.dimensions()[0]);
  const int n = static_cast<int>(w1.dimensions()[1]);

  // Checked before N, so an old device is reported even when N is also wrong. A failed query
  // yields a value below 75: major 7 with an unwritten minor gives 70.
  const int capability = ComputeCapability(device_ordinal);
  if (capability < kMinCapability) {
    return ffi::Error::InvalidArgument(
        "VoltaGdp needs sm_75+ (mma.sync.m16n8k8); this device is sm_" +
        std::to_string(capability) + ". Volta needs an m8n8k4 port.");
  }
  // Masks the low three bits: N = 72 passes (72 & 7 = 0), N = 100 is rejected (100 & 7 = 4).
  if ((n & 7) != 0) {
    return ffi::Error::InvalidArgument("gdp: N must be a multiple of 8");
  }

  const dim3 grid(volta::BlocksFor(m, kTile), volta::BlocksFor(n, kTile), 1);
  // Push returns 0 when the configuration was accepted, and only then is a pop attempted. Either
  // way the outcome comes from the last error read below.
  if (__cudaPushCallConfiguration(grid, dim3(kThreads), kSharedBytes, stream) ==
      0) {
    volta::PopAndLaunch(nullptr, nullptr);  // no kernel exists for this entry
  }
  return volta::LaunchOutcome(kLaunchPrefix);
}

XLA_FFI_DEFINE_HANDLER_SYMBOL(VoltaGdp, GdpImpl,
                              ffi::Ffi::Bind()
                                  .Ctx<ffi::PlatformStream<CUstream_st*>>()
                                  .Ctx<ffi::DeviceOrdinal>()
                                  .Arg<ffi::Buffer<ffi::F16>>()   // x
                                  .Arg<ffi::Buffer<ffi::F16>>()   // w1
                                  .Arg<ffi::Buffer<ffi::F16>>()   // b1
                                  .Arg<ffi::Buffer<ffi::F16>>()   // w2
                                  .Arg<ffi::Buffer<ffi::F16>>()   // b2
                                  .Arg<ffi::Buffer<ffi::F16>>()   // row_scale
                                  .Ret<ffi::Buffer<ffi::F16>>(),  // out
                              {ffi::Traits::kCmdBufferCompatible});
