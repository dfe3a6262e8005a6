// libvolta_ops: VoltaLayerNorm beside its float64 reference, and VoltaGdp's
// outcome on a 7.0 and a 7.5 device.
#include <cmath>
#include <cstdio>
#include <vector>

#include "sim/driver.h"
#include "tests/demo/demo.h"
#include "tests/reference/layer_norm_reference.h"
#include "tests/support/halves.h"
#include "volta_ops/gdp.h"
#include "volta_ops/layer_norm.h"

namespace volta::demo {
namespace {

using test::CallFrame;

// x and out are half, while gamma and beta are float32, matching the frame's F16 and F32 types.
void LayerNormDemo() {
  sim::ConfigureDevices({sim::DeviceConfigFor(7, 0)});
  const int M = 4, C = 8;
  const float eps = 1e-5f;
  // Fixed seeds keep the inputs, and so the printed columns, the same from run to run.
  auto x = test::RandomHalves(M * C, 42, -3.0f, 3.0f);
  auto gamma = test::RandomFloats(C, 43, 0.5f, 1.5f);
  auto beta = test::RandomFloats(C, 44, -0.5f, 0.5f);
  std::vector<__half> out(M * C);

  std::printf("== VoltaLayerNorm (libvolta_ops on a CPU device of compute capability 7.0)\n");
  CallFrame f;
  f.Arg(XLA_FFI_DataType_F16, x.data(), {M, C})
      .Arg(XLA_FFI_DataType_F32, gamma.data(), {C})
      .Arg(XLA_FFI_DataType_F32, beta.data(), {C})
      .Ret(XLA_FFI_DataType_F16, out.data(), {M, C})
      .Attr("eps", eps);
  Show("x [4,8], eps 1e-5", f.Call(VoltaLayerNorm));
  const auto ref =
      reference::LayerNormFloat64(x.data(), gamma.data(), beta.data(), M, C, eps);
  std::printf("   row 0, col :   kernel     float64\n");
  for (int c = 0; c < C; ++c) {
    // out is [M, C] in row-major order, so out[0] to out[C-1] are row 0, the same indices as in
    // ref.
    std::printf("          %3d : %9.5f  %9.5f\n", c, __half2float(out[c]), ref[c]);
  }
  double worst = 0;
  for (int i = 0; i < M * C; ++i) {
    // The largest difference covers every row, not just the row printed above.
    worst = std::fmax(worst, std::fabs(__half2float(out[i]) - ref[i]));
  }
  std::printf("   largest difference over all %d outputs: %.3g\n", M * C, worst);

  CallFrame bad;
  // x keeps all M*C elements but has rank 1, while out is still [M, C].
  bad.Arg(XLA_FFI_DataType_F16, x.data(), {M * C})
      .Arg(XLA_FFI_DataType_F32, gamma.data(), {C})
      .Arg(XLA_FFI_DataType_F32, beta.data(), {C})
      .Ret(XLA_FFI_DataType_F16, out.data(), {M, C})
      .Attr("eps", eps);
  Show("x of rank 1", bad.Call(VoltaLayerNorm));
  CallFrame empty;
  // Zero rows in both x and out; gamma and beta keep their C columns.
  empty.Arg(XLA_FFI_DataType_F16, x.data(), {0, C})
      .Arg(XLA_FFI_DataType_F32, gamma.data(), {C})
      .Arg(XLA_FFI_DataType_F32, beta.data(), {C})
      .Ret(XLA_FFI_DataType_F16, out.data(), {0, C})
      .Attr("eps", eps);
  Show("x [0,8]", empty.Call(VoltaLayerNorm));
}

// The one buffer d, of 64*64 halves, is as large as the largest operand and is passed as every
// argument and as the result.
void GdpDemo() {
  std::printf("== VoltaGdp (libvolta_ops): checks x, the device and N; no kernel exists for it\n");
  std::vector<__half> d(64 * 64);
  // Two devices times two values of N give four calls, each shown with its device and N.
  for (auto [major, minor] : {std::pair{7, 0}, std::pair{7, 5}}) {
    sim::ConfigureDevices({sim::DeviceConfigFor(major, minor)});
    for (int n : {64, 12}) {
      CallFrame f;
      // x is [64, 32], so K is 32 and w1 and w2 are [32, n].
      f.Arg(XLA_FFI_DataType_F16, d.data(), {64, 32})
          .Arg(XLA_FFI_DataType_F16, d.data(), {32, n})
          .Arg(XLA_FFI_DataType_F16, d.data(), {n})
          .Arg(XLA_FFI_DataType_F16, d.data(), {32, n})
          .Arg(XLA_FFI_DataType_F16, d.data(), {n})
          .Arg(XLA_FFI_DataType_F16, d.data(), {64})
          .Ret(XLA_FFI_DataType_F16, d.data(), {64, n});
      char what[64];
      std::snprintf(what, sizeof what, "device %d.%d, N = %d", major, minor, n);
      Show(what, f.Call(VoltaGdp));
    }
  }
}

const Section layer_norm("3 VoltaLayerNorm", LayerNormDemo);
const Section gdp("4 VoltaGdp", GdpDemo);

}  // namespace
}  // namespace volta::demo
