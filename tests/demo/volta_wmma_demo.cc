// libvolta_wmma: VoltaWmma beside its float64 reference, then the refusals a
// caller meets: wrong rank, an unsupported tile choice, and a 7.5 device's
// 64 KiB of opt-in shared memory against the 77 KB that <32,128,64> needs.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <cuda_fp16.h>

#include "sim/driver.h"
#include "tests/demo/demo.h"
#include "tests/reference/attention_reference.h"
#include "tests/support/halves.h"
#include "volta_wmma/volta_wmma.h"

namespace volta::demo {
namespace {

using test::CallFrame;

void VoltaWmmaDemo() {
  // A 7.5 device with room for every instance, and one with 7.5's own limit.
  sim::DeviceConfig roomy = sim::DeviceConfigFor(7, 5);
  // Device 0 raises the opt-in shared-memory limit to 96 KiB, while device 1 keeps 7.5's own
  // limit.
  roomy.max_shared_per_block_optin = 96 * 1024;
  sim::ConfigureDevices({roomy, sim::DeviceConfigFor(7, 5)});
  // Frames without their own ordinal fall on device 0, the roomy one.
  sim::SetCurrentDevice(0);

  // Neither S 40 nor Sk 50 is a multiple of its block, so the tiles come out partial: 40 queries
  // fill only part of one 64-row block, and 50 keys give one full 32-key block plus one of 18.
  const int N = 1, H = 2, S = 40, Sk = 50, D = 32;
  const int64_t block_q = 64, block_k = 32;
  // With D 32 the scale is 1/sqrt(32), about 0.177.
  const float scale = 1.0f / std::sqrt(static_cast<float>(D));
  auto q = test::RandomHalves(N * H * S * D, 7);
  auto k = test::RandomHalves(N * H * Sk * D, 8);
  auto v = test::RandomHalves(N * H * Sk * D, 9);
  auto bias = test::RandomHalves(H * S * Sk, 10, -1.0f, 1.0f);
  std::vector<unsigned char> mask(N * Sk, 1);
  // With Sk 50 this masks keys 0, 7, 14, 21, 28, 35, 42 and 49, eight in all. N is 1, so the mask
  // has one row.
  for (int j = 0; j < Sk; j += 7) mask[j] = 0;
  std::vector<__half> out(q.size());

  // Each frame shares k, v, bias, mask and the full-shape out, and varies only the shape of q, the
  // two block sizes and the device ordinal.
  auto frame = [&](CallFrame& f, std::vector<int64_t> q_dims, int64_t bq,
                   int64_t bk, int ordinal) {
    f.Arg(XLA_FFI_DataType_F16, q.data(), q_dims)
        .Arg(XLA_FFI_DataType_F16, k.data(), {N, H, Sk, D})
        .Arg(XLA_FFI_DataType_F16, v.data(), {N, H, Sk, D})
        .Arg(XLA_FFI_DataType_F16, bias.data(), {H, S, Sk})
        .Arg(XLA_FFI_DataType_U8, mask.data(), {N, Sk})
        .Ret(XLA_FFI_DataType_F16, out.data(), {N, H, S, D})
        .Attr("block_k", bk)
        .Attr("block_q", bq)
        .Attr("scale", scale)
        .DeviceOrdinal(ordinal);
  };

  std::printf("== VoltaWmma (libvolta_wmma on a CPU device of compute capability 7.5)\n");
  CallFrame f;
  frame(f, {N, H, S, D}, block_q, block_k, 0);
  Show("q [1,2,40,32], k and v [1,2,50,32], every 7th key masked, block_q 64, block_k 32",
       f.Call(VoltaWmma));
  const reference::AttentionInputs in = {q.data(), k.data(), v.data(),
                                         bias.data(), mask.data(), N, H, S, Sk,
                                         D, scale};
  // The reference is given block_k as well as the inputs.
  const auto ref = reference::AttentionFloat64(block_k, in);
  std::printf("   head 0, row 0, col :   kernel     float64\n");
  for (int c = 0; c < 8; ++c) {
    // out is [N, H, S, D], so its first 8 elements are head 0, row 0, columns 0 to 7.
    std::printf("                  %3d : %9.5f  %9.5f\n", c,
                __half2float(out[c]), ref[c]);
  }
  double worst = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    worst = std::fmax(worst, std::fabs(__half2float(out[i]) - ref[i]));
  }
  std::printf("   largest difference over all %zu outputs: %.3g\n", out.size(),
              worst);

  sim::SetDryRun(true);  // the calls below are refused or only launched
  CallFrame rank3;
  frame(rank3, {N * H, S, D}, block_q, block_k, 0);
  Show("q of rank 3", rank3.Call(VoltaWmma));
  CallFrame unsupported;
  // The combination of D 16, block_q 32 and block_k 64 is one the kernel does not offer.
  frame(unsupported, {N, H, S, 16}, 32, 64, 0);
  Show("D 16 with block_q 32, block_k 64", unsupported.Call(VoltaWmma));
  CallFrame big;
  // Ordinal 1 is the device with 7.5's own 64 KiB limit, below the 77 KB that block_q 128 with
  // block_k 64 needs.
  frame(big, {N, H, S, D}, 128, 64, 1);
  Show("block_q 128, block_k 64 on a 7.5 device with 64 KiB",
       big.Call(VoltaWmma));
  CallFrame roomy_big;
  frame(roomy_big, {N, H, S, D}, 128, 64, 0);
  // Ordinal 0 has 96 KiB, which holds the same 77 KB.
  Show("the same with 96 KiB", roomy_big.Call(VoltaWmma));
  CallFrame empty;
  // With S 0, q and out are empty, while k, v and the mask keep their sizes.
  frame(empty, {N, H, 0, D}, block_q, block_k, 0);
  Show("S = 0", empty.Call(VoltaWmma));
  // Dry run is switched back off before the later sections run in name order.
  sim::SetDryRun(false);
}

const Section volta_wmma("1 VoltaWmma", VoltaWmmaDemo);

}  // namespace
}  // namespace volta::demo
