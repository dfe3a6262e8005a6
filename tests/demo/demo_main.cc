// The main job: calls every operator through an XLA FFI call frame on the CPU
// device and shows its result beside a float64 reference.
#include <cmath>
#include <cstdio>
#include <vector>

#include "sim/driver.h"
#include "tests/ffi/call_frame.h"
#include "tests/reference/layer_norm_reference.h"
#include "tests/support/halves.h"
#include "volta_ops/gdp.h"
#include "volta_ops/layer_norm.h"

namespace {

using volta::test::CallFrame;
using volta::test::Outcome;

void Show(const char* what, const Outcome& o) {
  std::printf("%s -> status %d%s%s\n", what, o.status, o.message.empty() ? "" : ": ",
              o.message.c_str());
}

void LayerNormDemo() {
  const int M = 4, C = 8;
  const float eps = 1e-5f;
  auto x = volta::test::RandomHalves(M * C, 42, -3.0f, 3.0f);
  auto gamma = volta::test::RandomFloats(C, 43, 0.5f, 1.5f);
  auto beta = volta::test::RandomFloats(C, 44, -0.5f, 0.5f);
  std::vector<__half> out(M * C);

  std::printf("== VoltaLayerNorm (libvolta_ops, CPU device, compute capability 7.0)\n");
  CallFrame f;
  f.Arg(XLA_FFI_DataType_F16, x.data(), {M, C})
      .Arg(XLA_FFI_DataType_F32, gamma.data(), {C})
      .Arg(XLA_FFI_DataType_F32, beta.data(), {C})
      .Ret(XLA_FFI_DataType_F16, out.data(), {M, C})
      .Attr("eps", eps);
  Show("x [4,8], eps 1e-5", f.Call(VoltaLayerNorm));
  const auto ref = volta::reference::LayerNormFloat64(x.data(), gamma.data(),
                                                      beta.data(), M, C, eps);
  double worst = 0;
  std::printf("   row 0, col :   kernel     float64\n");
  for (int c = 0; c < C; ++c) {
    std::printf("          %3d : %9.5f  %9.5f\n", c, __half2float(out[c]), ref[c]);
  }
  for (int i = 0; i < M * C; ++i) {
    worst = std::fmax(worst, std::fabs(__half2float(out[i]) - ref[i]));
  }
  std::printf("   largest difference over all %d outputs: %.3g\n", M * C, worst);

  CallFrame bad;
  bad.Arg(XLA_FFI_DataType_F16, x.data(), {M * C})
      .Arg(XLA_FFI_DataType_F32, gamma.data(), {C})
      .Arg(XLA_FFI_DataType_F32, beta.data(), {C})
      .Ret(XLA_FFI_DataType_F16, out.data(), {M, C})
      .Attr("eps", eps);
  Show("x of rank 1", bad.Call(VoltaLayerNorm));
  CallFrame empty;
  empty.Arg(XLA_FFI_DataType_F16, x.data(), {0, C})
      .Arg(XLA_FFI_DataType_F32, gamma.data(), {C})
      .Arg(XLA_FFI_DataType_F32, beta.data(), {C})
      .Ret(XLA_FFI_DataType_F16, out.data(), {0, C})
      .Attr("eps", eps);
  Show("x [0,8]", empty.Call(VoltaLayerNorm));
}

void GdpDemo() {
  std::printf("== VoltaGdp (libvolta_ops): checks x, the device and N; holds no kernel\n");
  std::vector<__half> d(64 * 64);
  for (auto [major, minor] : {std::pair{7, 0}, std::pair{7, 5}}) {
    sim::ConfigureDevices({sim::DeviceConfigFor(major, minor)});
    for (int n : {64, 12}) {
      CallFrame f;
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

}  // namespace

int main() {
  sim::ConfigureDevices({sim::DeviceConfigFor(7, 0)});
  LayerNormDemo();
  std::printf("\n");
  GdpDemo();
  return 0;
}
