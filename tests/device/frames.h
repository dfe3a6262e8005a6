// Valid frames for each handler of the device build, over host storage that
// is never read: without a driver nothing reaches the device.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/ffi/call_frame.h"
#include "xla/ffi/api/c_api.h"

namespace volta::test {

constexpr auto F16 = XLA_FFI_DataType_F16;
constexpr auto F32 = XLA_FFI_DataType_F32;

using FillFrame = void (*)(CallFrame& frame, std::vector<float>& storage);

inline void LayerNormFrame(CallFrame& f, std::vector<float>& s) {
  s.assign(1024, 0.0f);
  f.Arg(F16, s.data(), {8, 64})
      .Arg(F32, s.data(), {64})
      .Arg(F32, s.data(), {64})
      .Ret(F16, s.data(), {8, 64})
      .Attr("eps", 1e-5f);
}

inline void GdpFrame(CallFrame& f, std::vector<float>& s) {
  s.assign(4096, 0.0f);
  f.Arg(F16, s.data(), {64, 64})   // x
      .Arg(F16, s.data(), {64, 64})  // w1
      .Arg(F16, s.data(), {64})      // b1
      .Arg(F16, s.data(), {64, 64})  // w2
      .Arg(F16, s.data(), {64})      // b2
      .Arg(F16, s.data(), {64})      // row_scale
      .Ret(F16, s.data(), {64, 64});
}

// VoltaWmma: q [N,H,S,D], k and v [N,H,Sk,D], bias [H,S,Sk], mask [N,Sk].
inline void AttentionFrame(CallFrame& f, std::vector<float>& s,
                           std::vector<int64_t> q, int64_t block_q,
                           int64_t block_k, std::vector<int64_t> k = {}) {
  s.assign(1 << 16, 0.0f);
  if (k.empty()) k = q;
  f.Arg(F16, s.data(), q).Arg(F16, s.data(), k).Arg(F16, s.data(), k)
      .Arg(F16, s.data(), {2, 64, 64}).Arg(XLA_FFI_DataType_U8, s.data(), {1, 64})
      .Ret(F16, s.data(), q)
      .Attr("block_k", block_k).Attr("block_q", block_q).Attr("scale", 0.125f);
}

inline void WmmaFrame(CallFrame& f, std::vector<float>& s) {
  AttentionFrame(f, s, {1, 2, 64, 32}, 64, 64);
}

}  // namespace volta::test
