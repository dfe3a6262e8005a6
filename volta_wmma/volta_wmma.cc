/*
 * Picks and launches one compiled attention instance for the call's head size and tile attributes.
 * VoltaWmmaImpl checks q's rank and that every q extent and Sk fit an int. It then scans kDispatch
 * for the row matching (D, block_q, block_k) and calls that row's LaunchVoltaWmma, which performs
 * the shared-memory budget check and the launch. A combination outside the table is rejected
 * before the device is touched. The exported VoltaWmma forwards the call frame to the bound
 * handler.
 */
#include "volta_wmma/volta_wmma.h"

#include "volta_wmma/launch.h"

namespace ffi = volta::ffi;

namespace {

using Launch = ffi::Error (*)(cudaStream_t, int, const __half*, const __half*,
                              const __half*, const __half*,
                              const unsigned char*, __half*, int, int, int,
                              int, int, float);

// The accepted (D, block_q, block_k) and the instance that serves each; head
// size 8 runs the D = 16 instances. The kernel's D argument is the run-time
// D in every row.
struct Row {
  int d;
  // Kept as int64_t so the attributes compare without narrowing: block_q = 2^32 + 32 matches no
  // row, rather than matching the 32 rows after a cast to int.
  int64_t block_q;
  int64_t block_k;
  Launch launch;
};

using volta::wmma::LaunchVoltaWmma;
// Fifteen rows over twelve instances: the three head-size-8 rows reuse the D = 16 launches. Order
// does not matter, since no two rows share a key.
constexpr Row kDispatch[] = {
    {8, 32, 32, &LaunchVoltaWmma<16, 32, 32>},
    {8, 64, 32, &LaunchVoltaWmma<16, 64, 32>},
    {8, 64, 64, &LaunchVoltaWmma<16, 64, 64>},
    {16, 32, 32, &LaunchVoltaWmma<16, 32, 32>},
    {16, 64, 32, &LaunchVoltaWmma<16, 64, 32>},
    {16, 64, 64, &LaunchVoltaWmma<16, 64, 64>},
    {32, 32, 32, &LaunchVoltaWmma<32, 32, 32>},
    {32, 32, 64, &LaunchVoltaWmma<32, 32, 64>},
    {32, 64, 32, &LaunchVoltaWmma<32, 64, 32>},
    {32, 64, 64, &LaunchVoltaWmma<32, 64, 64>},
    {32, 128, 32, &LaunchVoltaWmma<32, 128, 32>},
    {32, 128, 64, &LaunchVoltaWmma<32, 128, 64>},
    {64, 32, 32, &LaunchVoltaWmma<64, 32, 32>},
    {64, 64, 32, &LaunchVoltaWmma<64, 64, 32>},
    {64, 64, 64, &LaunchVoltaWmma<64, 64, 64>},
};

}  // namespace

ffi::Error VoltaWmmaImpl(cudaStream_t stream, int device_ordinal,
                         ffi::Buffer<ffi::F16> q, ffi::Buffer<ffi::F16> k,
                         ffi::Buffer<ffi::F16> v, ffi::Buffer<ffi::F16> bias,
                         ffi::Buffer<ffi::U8> mask,
                         ffi::ResultBuffer<ffi::F16> out, float scale,
                         int64_t block_q, int64_t block_k) {
  const auto q_dims = q.dimensions();
  if (q_dims.size() != 4) {
    return ffi::Error::InvalidArgument("q must be [N,H,S,D]");
  }
  for (int64_t dim : q_dims) {
    if (!volta::FitsInt(dim)) {
      return ffi::Error::InvalidArgument(
          "q must be [N,H,S,D] with N, H, S and D below 2^31");
    }
  }
  const auto k_dims = k.dimensions();
  // Only Sk is read from k, so three dimensions suffice for this check.
  if (k_dims.size() < 3) {
    return ffi::Error::InvalidArgument("k must be [N,H,Sk,D]");
  }
  if (!volta::FitsInt(k_dims[2])) {
    return ffi::Error::InvalidArgument(
        "k must be [N,H,Sk,D] with Sk below 2^31");
  }
  const int n = static_cast<int>(q_dims[0]);
  const int h = static_cast<int>(q_dims[1]);
  const int s = static_cast<int>(q_dims[2]);
  const int d = static_cast<int>(q_dims[3]);
  const int sk = static_cast<int>(k_dims[2]);

  // Worked: d = 8, block_q = 64, block_k = 32 matches the second row and runs LaunchVoltaWmma<16,
  // 64, 32> with dr = 8.
  for (const Row& row : kDispatch) {
    if (row.d == d && row.block_q == block_q && row.block_k == block_k) {
      return row.launch(
          stream, device_ordinal, static_cast<const __half*>(q.untyped_data()),
          static_cast<const __half*>(k.untyped_data()),
          static_cast<const __half*>(v.untyped_data()),
          static_cast<const __half*>(bias.untyped_data()),
          mask.typed_data(), static_cast<__half*>(out->untyped_data()), n, h,
          s, sk, d, scale);
    }
  }
  // Reached for any head size other than 8, 16, 32 or 64, and for tile pairs not listed for that
  // size, e.g. D = 16 with block_q = 128.
  return ffi::Error::InvalidArgument("volta_wmma: unsupported (D, bq, bk)");
}

namespace {

// The binding order must match VoltaWmmaImpl's parameters: stream, device ordinal, five inputs,
// the result, then the scale, block_q and block_k attributes.
XLA_FFI_DEFINE_HANDLER(CallVoltaWmmaHandler, VoltaWmmaImpl,
                       ffi::Ffi::Bind()
                           .Ctx<ffi::PlatformStream<CUstream_st*>>()
                           .Ctx<ffi::DeviceOrdinal>()
                           .Arg<ffi::Buffer<ffi::F16>>()  // q
                           .Arg<ffi::Buffer<ffi::F16>>()  // k
                           .Arg<ffi::Buffer<ffi::F16>>()  // v
                           .Arg<ffi::Buffer<ffi::F16>>()  // bias
                           .Arg<ffi::Buffer<ffi::U8>>()   // mask
                           .Ret<ffi::Buffer<ffi::F16>>()  // out
                           .Attr<float>("scale")
                           .Attr<int64_t>("block_q")
                           .Attr<int64_t>("block_k"),
                       {ffi::Traits::kCmdBufferCompatible});

}  // namespace

XLA_FFI_Error* VoltaWmma(XLA_FFI_CallFrame* frame) {
  return CallVoltaWmmaHandler(frame);
}
