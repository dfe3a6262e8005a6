/*
 * Validates a two-dimensional half-precision x and sizes a grid of four-row blocks. It then
 * launches the layer-norm kernel on the caller's stream and returns the runtime's last error as
 * the call's result.
 */
#include "volta_ops/layer_norm.h"

#include "common/launch.h"
#include "volta_ops/layer_norm_kernel.h"

namespace ffi = volta::ffi;

namespace {

constexpr int kThreads = 128;         // four warps, one row each
constexpr int kRowsPerBlock = kThreads / 32;
constexpr int kMaxBlocks = 65535;     // rows beyond 4 * 65535 take the grid stride
constexpr char kLaunchPrefix[] = "volta_gdp launch: ";

}  // namespace

ffi::Error LayerNormImpl(cudaStream_t stream, ffi::Buffer<ffi::F16> x,
                         ffi::Buffer<ffi::F32> gamma,
                         ffi::Buffer<ffi::F32> beta,
                         ffi::ResultBuffer<ffi::F16> out, float eps) {
  const auto dims = x.dimensions();
  if (dims.size() != 2) return ffi::Error::InvalidArgument("x must be [M,C]");
  // Both extents must fit an int before the casts below, because the kernel takes M and C as int.
  if (!volta::FitsInt(dims[0]) || !volta::FitsInt(dims[1])) {
    return ffi::Error::InvalidArgument(
        "x must be [M,C] with M and C below 2^31");
  }
  const int M = static_cast<int>(dims[0]);
  const int C = static_cast<int>(dims[1]);
  // Worked: M = 262140 (4 * 65535) still gets one block per four rows. M = 262141 is capped at
  // 65535 blocks, and the kernel's grid stride covers the remaining rows.
  const unsigned blocks = M <= kRowsPerBlock * kMaxBlocks
                              ? volta::BlocksFor(M, kRowsPerBlock)
                              : kMaxBlocks;

  // No dynamic shared memory is requested. x and out are F16 buffers passed as __half pointers;
  // gamma and beta stay float.
  volta::PushAndLaunch(&volta_layer_norm_kernel, dim3(blocks), dim3(kThreads),
                       0, stream, static_cast<const __half*>(x.untyped_data()),
                       gamma.typed_data(), beta.typed_data(),
                       static_cast<__half*>(out->untyped_data()), M, C, eps);
  return volta::LaunchOutcome(kLaunchPrefix);
}

XLA_FFI_DEFINE_HANDLER_SYMBOL(VoltaLayerNorm, LayerNormImpl,
                              ffi::Ffi::Bind()
                                  .Ctx<ffi::PlatformStream<CUstream_st*>>()
                                  .Arg<ffi::Buffer<ffi::F16>>()   // x
                                  .Arg<ffi::Buffer<ffi::F32>>()   // gamma
                                  .Arg<ffi::Buffer<ffi::F32>>()   // beta
                                  .Ret<ffi::Buffer<ffi::F16>>()   // out
                                  .Attr<float>("eps"),
                              {ffi::Traits::kCmdBufferCompatible});
