// libvolta_gdp_wmma: VoltaGdpWmma beside its float64 reference, and the
// outcomes of a refused shape, an empty grid and a device without sm_70 code.
#include <cmath>
#include <cstdio>
#include <vector>

#include "sim/driver.h"
#include "tests/demo/demo.h"
#include "tests/reference/gdp_wmma_reference.h"
#include "tests/support/halves.h"
#include "volta_gdp_wmma/gdp_wmma.h"

namespace volta::demo {
namespace {

using test::CallFrame;

// The operands come from fixed seeds, so every run sees the same inputs; out holds the M*N result
// halves.
struct Operands {
  int M, K, N;
  std::vector<__half> x, w1, b1, w2, b2, row_scale, out;

  Operands(int m, int k, int n)
      : M(m), K(k), N(n),
        x(test::RandomHalves(m * k, 52, -1.0f, 1.0f)),
        w1(test::RandomHalves(k * n, 53, -1.0f, 1.0f)),
        b1(test::RandomHalves(n, 54)),
        w2(test::RandomHalves(k * n, 55, -1.0f, 1.0f)),
        b2(test::RandomHalves(n, 56)),
        row_scale(test::RandomHalves(m, 57, 0.5f, 1.5f)),
        out(m * n) {}

  // Only the dims of x and N are taken from the caller, so a call can misshape x or shrink N while
  // the buffers stay sized for the full problem.
  test::Outcome Call(std::vector<int64_t> x_dims, int64_t n) {
    CallFrame f;
    f.Arg(XLA_FFI_DataType_F16, x.data(), x_dims)
        .Arg(XLA_FFI_DataType_F16, w1.data(), {K, n})
        .Arg(XLA_FFI_DataType_F16, b1.data(), {n})
        .Arg(XLA_FFI_DataType_F16, w2.data(), {K, n})
        .Arg(XLA_FFI_DataType_F16, b2.data(), {n})
        .Arg(XLA_FFI_DataType_F16, row_scale.data(), {M})
        .Ret(XLA_FFI_DataType_F16, out.data(), {M, n});
    return f.Call(VoltaGdpWmma);
  }
};

void GdpWmmaDemo() {
  // The calls here need a device of compute capability 7.0, set before the first call.
  sim::ConfigureDevices({sim::DeviceConfigFor(7, 0)});
  Operands op(100, 64, 64);
  std::printf("== VoltaGdpWmma (libvolta_gdp_wmma on a CPU device of compute capability 7.0)\n");
  // M 100 in 64-row tiles rounds up to 2 row tiles, and N 64 makes 1 column tile.
  Show("x [100,64], w1 and w2 [64,64]: 2 x 1 tiles of 64 x 64",
       op.Call({op.M, op.K}, op.N));
  const auto ref = reference::GdpWmmaFloat64(
      op.x.data(), op.w1.data(), op.b1.data(), op.w2.data(), op.b2.data(),
      op.row_scale.data(), op.M, op.K, op.N);
  std::printf("   row 99, col :   kernel     float64\n");
  for (int n = 0; n < 8; ++n) {
    // Row 99 is the last row and lies in the second tile, where only rows 64 to 99 (36 of its 64)
    // exist.
    const int i = 99 * op.N + n;
    std::printf("           %3d : %9.5f  %9.5f\n", n, __half2float(op.out[i]),
                ref[i]);
  }
  double worst = 0;
  int within = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    const double d = std::fabs(__half2float(op.out[i]) - ref[i]);
    worst = std::fmax(worst, d);
    // Half rounding of the result, plus the single-precision sums.
    if (d <= std::fabs(ref[i]) * 0x1p-10 + 1e-5) ++within;
  }
  std::printf("   largest difference over all %zu outputs: %.3g; within 2^-10 relative + 1e-5: %d of %zu\n",
              ref.size(), worst, within, ref.size());

  // This has the same number of elements as [M, K], but only one dimension.
  Show("x of rank 1", op.Call({op.M * op.K}, op.N));
  // With N 0, w1, w2, b1, b2 and out all have zero columns.
  Show("N = 0", op.Call({op.M, op.K}, 0));
  // The same operands now go to a device of compute capability 8.0.
  sim::ConfigureDevices({sim::DeviceConfigFor(8, 0)});
  Show("device 8.0", op.Call({op.M, op.K}, op.N));
}

const Section gdp_wmma("2 VoltaGdpWmma", GdpWmmaDemo);

}  // namespace
}  // namespace volta::demo
