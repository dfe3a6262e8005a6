/*
 * Checks the rank and sizes of x and the rank and column count of w1, then launches the single
 * 64x64x32 kernel instance on the host's stream and turns the runtime's outcome into the FFI
 * result. Grid x is built from M and grid y from N, each in 64-wide tiles via BlocksFor, with grid
 * z fixed at 1. Threads and dynamic shared bytes come from Tile64x64x32 (128 and 22528). Only x's
 * two dimensions and w1's second are read; the other buffers pass through as raw pointers. The
 * binding at the end fixes the operand order the parameters follow.
 */
#include "volta_gdp_wmma/gdp_wmma.h"

#include <cstdint>
#include <limits>

#include "common/launch.h"
#include "volta_gdp_wmma/tile_layout.h"
#include "volta_gdp_wmma/volta_gdp_wmma_kernel.h"

namespace ffi = volta::ffi;

namespace {

using Layout = volta::gdp_wmma::Tile64x64x32;
// This is the tile edge for both M and N; it must match Layout's first two sizes, because the
// thread count and shared bytes are taken from Layout.
constexpr int kTile = 64;
constexpr int kStepK = 32;
// The kernel's K-step counter reaches the last K plus the step size less one.
constexpr int64_t kMaxK = std::numeric_limits<int>::max() - (kStepK - 1);
constexpr char kLaunchPrefix[] = "volta_gdp_wmma launch: ";

}  // namespace

ffi::Error GdpWmmaImpl(cudaStream_t stream, ffi::Buffer<ffi::F16> x,
                       ffi::Buffer<ffi::F16> w1, ffi::Buffer<ffi::F16> b1,
                       ffi::Buffer<ffi::F16> w2, ffi::Buffer<ffi::F16> b2,
                       ffi::Buffer<ffi::F16> row_scale,
                       ffi::ResultBuffer<ffi::F16> out) {
  const auto x_dims = x.dimensions();
  if (x_dims.size() != 2) return ffi::Error::InvalidArgument("x must be [M,K]");
  // K's cap is 2147483647 - 31 = 2147483616, which keeps the kernel's step counter within int; M
  // and K are checked before any narrowing.
  if (!volta::FitsInt(x_dims[0]) || !volta::FitsInt(x_dims[1]) ||
      x_dims[1] > kMaxK) {
    return ffi::Error::InvalidArgument(
        "x must be [M,K] with M below 2^31 and K at most 2147483616");
  }
  const auto w1_dims = w1.dimensions();
  // A rank of two or more is enough; only the second dimension, N, is read, and K is not compared
  // with x's.
  if (w1_dims.size() < 2) {
    return ffi::Error::InvalidArgument("w1 must be [K,N]");
  }
  if (!volta::FitsInt(w1_dims[1])) {
    return ffi::Error::InvalidArgument("w1 must be [K,N] with N below 2^31");
  }
  // The checks above keep these narrowings within int range.
  const int M = static_cast<int>(x_dims[0]);
  const int K = static_cast<int>(x_dims[1]);
  const int N = static_cast<int>(w1_dims[1]);

  // The template arguments must stay equal to Layout's 64, 64 and 32, since the thread count and
  // shared bytes passed here come from Layout, not from the kernel.
  volta::PushAndLaunch(
      &volta_gdp_wmma_kernel<kTile, kTile, kStepK>,
      dim3(volta::BlocksFor(M, kTile), volta::BlocksFor(N, kTile), 1), dim3(Layout::kThreads),
      Layout::kSharedBytes, stream,
      static_cast<const __half*>(x.untyped_data()),
      static_cast<const __half*>(w1.untyped_data()),
      static_cast<const __half*>(b1.untyped_data()),
      static_cast<const __half*>(w2.untyped_data()),
      static_cast<const __half*>(b2.untyped_data()),
      static_cast<const __half*>(row_scale.untyped_data()),
      static_cast<__half*>(out->untyped_data()), M, K, N);
  // Reads the runtime's outcome for the launch just made and puts the prefix before any error
  // text.
  return volta::LaunchOutcome(kLaunchPrefix);
}

// The parameter order must follow this binding: the stream, then x, w1, b1, w2, b2, row_scale, and
// finally the result.
XLA_FFI_DEFINE_HANDLER_SYMBOL(VoltaGdpWmma, GdpWmmaImpl,
                              ffi::Ffi::Bind()
                                  .Ctx<ffi::PlatformStream<CUstream_st*>>()
                                  .Arg<ffi::Buffer<ffi::F16>>()   // x
                                  .Arg<ffi::Buffer<ffi::F16>>()   // w1
                                  .Arg<ffi::Buffer<ffi::F16>>()   // b1
                                  .Arg<ffi::Buffer<ffi::F16>>()   // w2
                                  .Arg<ffi::Buffer<ffi::F16>>()   // b2
                                  .Arg<ffi::Buffer<ffi::F16>>()   // row_scale
                                  .Ret<ffi::Buffer<ffi::F16>>(),  // out
                              {ffi::Traits::kCmdBufferCompatible});
