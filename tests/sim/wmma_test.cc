// Warp matrix fragments: a two-step 16x16x32 product in every layout against
// sim::MmaStep (bit for bit) and against double precision, and the operand
// rules that the hardware leaves undefined.
#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <string>

#include "sim/device.h"
#include "tests/sim/run_kernel.h"

namespace {

namespace wmma = nvcuda::wmma;
using ::testing::HasSubstr;
using sim_test::RunKernel;

// Runs warp matrix kernels on the simulator in one block of 32 threads and checks the results on
// the host. GemmKernel forms D = A*B + C from two 16-wide slices of K, in each of the four A/B
// layouts and both C/D memory layouts. Each element must match sim::MmaStep on the same slices bit
// for bit and stay within a rounding bound of a double-precision sum, and the padding columns of D
// must stay untouched. Further kernels check per-element access after fill_fragment, the
// visibility of stores between lanes with and without __syncwarp, and the fault text for each
// broken operand or lane rule.
constexpr unsigned kLda = 40;  // A is 16 x 32 (or 32 x 16 stored by column)
constexpr unsigned kLdb = 32;  // B is 32 x 16 (or 16 x 32 stored by column)
constexpr unsigned kLdc = 20;

// Each array's size in bytes is a multiple of 32 (2560, 2048, 1280, 1280), so with the struct
// aligned to 32 every array base is 256-bit aligned, as load_matrix_sync requires.
struct alignas(32) Operands {
  // 32 lines of kLda covers both layouts: 16 rows of 32 used halves when row-major, or 32 columns
  // of 16 used halves when column-major.
  __half a[32 * kLda];
  __half b[32 * kLdb];
  // C and D are 16 lines of kLdc floats each; in either layout the last 4 entries of each line are
  // padding.
  float c[16 * kLdc];
  float d[16 * kLdc];
};

// D = A * B + C with two 16x16x16 steps.
template <typename LA, typename LB>
__global__ void GemmKernel(Operands* m, int c_col_major, int d_col_major) {
  // The layout types pick the pointer step below: moving one K slice is 16 elements along a line
  // or 16 whole lines.
  constexpr bool kACol = std::is_same_v<LA, wmma::col_major>;
  constexpr bool kBCol = std::is_same_v<LB, wmma::col_major>;
  wmma::fragment<wmma::matrix_a, 16, 16, 16, __half, LA> a;
  wmma::fragment<wmma::matrix_b, 16, 16, 16, __half, LB> b;
  wmma::fragment<wmma::accumulator, 16, 16, 16, float> acc;
  // The accumulator fragment carries no layout type, so C's layout is given at run time here and
  // D's at the store.
  wmma::load_matrix_sync(acc, m->c, kLdc,
                         c_col_major ? wmma::mem_col_major : wmma::mem_row_major);
  for (unsigned step = 0; step < 2; ++step) {
    // Step 1 starts at offset 16 for row-major A (16 columns on) and at 16 * 40 = 640 for
    // column-major A (16 columns of 40); both are 32-byte multiples, so alignment holds.
    wmma::load_matrix_sync(a, m->a + (kACol ? 16 * step * kLda : 16 * step), kLda);
    // For B the roles swap: row-major B moves 16 rows (16 * 32 = 512 halves), column-major B moves
    // 16 halves.
    wmma::load_matrix_sync(b, m->b + (kBCol ? 16 * step : 16 * step * kLdb), kLdb);
    // acc is both input and output, so step 1 adds onto step 0's sum; the host reference must keep
    // this same order to match bit for bit.
    wmma::mma_sync(acc, a, b, acc);
  }
  wmma::store_matrix_sync(m->d, acc, kLdc,
                          d_col_major ? wmma::mem_col_major : wmma::mem_row_major);
}

TEST(WmmaTest, ProductMatchesTheDocumentedStepOrderInEveryLayout) {
  struct Case {
    sim::Invoker invoke;
    bool a_col, b_col;
  };
  const Case cases[] = {
      {&sim::Invoke<&GemmKernel<wmma::row_major, wmma::row_major>>, false, false},
      {&sim::Invoke<&GemmKernel<wmma::row_major, wmma::col_major>>, false, true},
      {&sim::Invoke<&GemmKernel<wmma::col_major, wmma::row_major>>, true, false},
      {&sim::Invoke<&GemmKernel<wmma::col_major, wmma::col_major>>, true, true},
  };
  // A fixed seed keeps every run's operands the same.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  for (const Case& k : cases) {
    for (int c_col : {0, 1}) {
      for (int d_col : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "a_col " << k.a_col << " b_col "
                                        << k.b_col << " c_col " << c_col
                                        << " d_col " << d_col);
        auto m = std::make_unique<Operands>();
        // Logical A[i][k] (16 x 32), B[k][j] (32 x 16), C[i][j].
        float a[16][32], b[32][16], c[16][16];
        for (int i = 0; i < 16; ++i)
          for (int kk = 0; kk < 32; ++kk) {
            // Rounding through half first makes the float copy equal the stored half exactly, so
            // the double reference uses the very values the kernel sees.
            a[i][kk] = __half2float(__float2half_rn(dist(rng)));
            // Column-major A keeps element (i, kk) at kk * kLda + i, row-major at i * kLda + kk.
            m->a[k.a_col ? kk * kLda + i : i * kLda + kk] = __float2half_rn(a[i][kk]);
          }
        for (int kk = 0; kk < 32; ++kk)
          for (int j = 0; j < 16; ++j) {
            b[kk][j] = __half2float(__float2half_rn(dist(rng)));
            m->b[k.b_col ? j * kLdb + kk : kk * kLdb + j] = __float2half_rn(b[kk][j]);
          }
        for (int i = 0; i < 16; ++i)
          for (int j = 0; j < 16; ++j) {
            c[i][j] = dist(rng);
            m->c[c_col ? j * kLdc + i : i * kLdc + j] = c[i][j];
          }
        // Sentinel in all of D; only the padding entries are checked for it afterwards.
        for (float& v : m->d) v = -7.0f;  // padding must stay

        // One warp in one block; an empty string means the simulator reported no fault.
        ASSERT_EQ(sim::RunGrid(k.invoke, std::array<void*, 3>{&m, &c_col, &d_col}.data(),
                               1, 32, 0),
                  "");

        // The same two steps on the host.
        float want[256];
        // want starts as C in row-major order, element e being row e / 16, column e % 16.
        for (int e = 0; e < 256; ++e) want[e] = c[e / 16][e % 16];
        for (int step = 0; step < 2; ++step) {
          __half at[256], bt[256];
          for (int e = 0; e < 256; ++e) {
            // at is the 16x16 slice of A for columns 16 * step onward and bt the slice of B for
            // the matching rows, both row-major.
            at[e] = __float2half_rn(a[e / 16][16 * step + e % 16]);
            bt[e] = __float2half_rn(b[16 * step + e / 16][e % 16]);
          }
          // want is both C and D, repeating the kernel's accumulate-in-place order.
          sim::MmaStep(at, bt, want, want);
        }
        for (int i = 0; i < 16; ++i) {
          for (int j = 0; j < 16; ++j) {
            const float got = m->d[d_col ? j * kLdc + i : i * kLdc + j];
            EXPECT_EQ(got, want[i * 16 + j]) << i << "," << j;
            // The sum of absolute terms bounds the rounding error of the float result.
            double exact = c[i][j], magnitude = std::abs(c[i][j]);
            for (int kk = 0; kk < 32; ++kk) {
              exact += static_cast<double>(a[i][kk]) * b[kk][j];
              magnitude += std::abs(static_cast<double>(a[i][kk]) * b[kk][j]);
            }
            // One float unit roundoff (2^-24) for each of the 33 summed terms (32 products plus
            // C); for example a magnitude of 10 allows about 1.97e-5.
            EXPECT_NEAR(got, exact, 33 * 0x1p-24 * magnitude);
          }
        }
        for (unsigned i = 0; i < 16 * kLdc; ++i) {
          // Entries 16..19 of every 20-entry line are padding in both D layouts.
          if (i % kLdc >= 16) {
            EXPECT_EQ(m->d[i], -7.0f) << i;
          }
        }
      }
    }
  }
}

__global__ void FillAndStoreKernel(float* d, float value) {
  wmma::fragment<wmma::accumulator, 16, 16, 16, float> acc;
  wmma::fill_fragment(acc, value);
  // Each lane doubles only the elements it holds, so 2.5 in all 256 entries shows the lanes' x
  // arrays together cover the whole tile.
  for (int i = 0; i < acc.num_elements; ++i) acc.x[i] = __fmul_rn(acc.x[i], 2.0f);
  // With ldm 16 the tile fills the first 256 floats of d contiguously.
  wmma::store_matrix_sync(d, acc, 16, wmma::mem_row_major);
}

TEST(WmmaTest, FillIsPerLaneAndCoversTheTile) {
  auto m = std::make_unique<Operands>();
  ASSERT_EQ(RunKernel<&FillAndStoreKernel>(1, 32, 0, m->d, 1.25f), "");
  for (int e = 0; e < 256; ++e) EXPECT_EQ(m->d[e], 2.5f);
}

// Lanes read what other lanes stored: element i of a 16x16 tile by lane
// i % 32, which is not the lane that stored it.
template <bool kSync>
__global__ void ReadBackStoredTile(float* stage, float* out) {
  wmma::fragment<wmma::accumulator, 16, 16, 16, float> acc;
  wmma::fill_fragment(acc, 3.0f);
  wmma::store_matrix_sync(stage, acc, 16, wmma::mem_row_major);
  if (kSync) __syncwarp();
  const int lane = static_cast<int>(threadIdx.x);
  // Lane l reads elements l, l + 32, ..., which mostly differ from the elements that lane stored.
  for (int i = lane; i < 256; i += 32) out[i] = stage[i];
}

TEST(WmmaTest, StoresOrderNothingBetweenLanesWithoutSyncwarp) {
  auto m = std::make_unique<Operands>();
  // c receives the readback and d is the staging tile.
  std::fill(std::begin(m->c), std::end(m->c), 0.0f);
  ASSERT_EQ(RunKernel<&ReadBackStoredTile<true>>(1, 32, 0, m->d, m->c), "");
  EXPECT_EQ(std::count(m->c, m->c + 256, 3.0f), 256);
  // Zeroing the stage makes any read done before its store show up as 0 rather than the first
  // run's 3.0.
  std::fill(std::begin(m->d), std::end(m->d), 0.0f);
  ASSERT_EQ(RunKernel<&ReadBackStoredTile<false>>(1, 32, 0, m->d, m->c), "");
  // Without __syncwarp, at least one element is read before the lane holding it has stored it.
  EXPECT_LT(std::count(m->c, m->c + 256, 3.0f), 256);
}

// Misuse: which lanes call, and with what.
__global__ void MisalignedLoad(Operands* m) {
  wmma::fragment<wmma::matrix_a, 16, 16, 16, __half, wmma::row_major> a;
  // Eight halves are 16 bytes, so the pointer is off 32-byte alignment while ldm 16 stays valid.
  wmma::load_matrix_sync(a, m->a + 8, 16);
}
__global__ void OddLeadingDimension(Operands* m) {
  wmma::fragment<wmma::matrix_b, 16, 16, 16, __half, wmma::col_major> b;
  // The pointer is aligned; only ldm 20, not a multiple of 8, breaks the rule.
  wmma::load_matrix_sync(b, m->b, 20);
}
__global__ void HalfWarpLoads(Operands* m) {
  wmma::fragment<wmma::accumulator, 16, 16, 16, float> acc;
  // Lanes 16..31 skip the call and exit, so the lanes that do call wait for a lane that never
  // arrives.
  if (threadIdx.x < 16) wmma::load_matrix_sync(acc, m->d, 16, wmma::mem_row_major);
}
__global__ void LanesDisagreeOnThePointer(Operands* m) {
  wmma::fragment<wmma::accumulator, 16, 16, 16, float> acc;
  // Eight floats are 32 bytes, so lane 3's pointer stays aligned and differs only in value.
  wmma::load_matrix_sync(acc, m->d + (threadIdx.x == 3 ? 8 : 0), 16,
                         wmma::mem_row_major);
}
__global__ void LoadFromPartialWarp(Operands* m) {
  wmma::fragment<wmma::accumulator, 16, 16, 16, float> acc;
  // This kernel breaks no rule itself; the case launches it with 16 threads, so the full-warp call
  // names lanes that do not exist.
  wmma::load_matrix_sync(acc, m->d, 16, wmma::mem_row_major);
}

TEST(WmmaTest, OperandsAndLanesOutsideTheRulesAreFaults) {
  struct Case {
    sim::Invoker invoke;
    unsigned threads;
    const char* fault;
  };
  const Case cases[] = {
      {&sim::Invoke<&MisalignedLoad>, 32,
       "thread (0,0,0) calls load_matrix_sync with a pointer that is not 256-bit aligned"},
      {&sim::Invoke<&OddLeadingDimension>, 32,
       "calls load_matrix_sync with ldm 20, which is not a multiple of 8"},
      {&sim::Invoke<&HalfWarpLoads>, 32,
       "waits at load_matrix_sync (mask 0xffffffff) for lane 16, which has exited"},
      {&sim::Invoke<&LanesDisagreeOnThePointer>, 32,
       "the lanes of warp 0 call load_matrix_sync with different pointers"},
      {&sim::Invoke<&LoadFromPartialWarp>, 16, "naming lane 16, which is not a thread"},
  };
  auto m = std::make_unique<Operands>();
  Operands* p = m.get();
  // The kernel's one parameter is read through the address of p, which lives through the whole
  // loop.
  void* args[] = {&p};
  for (const Case& c : cases) {
    // HasSubstr, since a fault message can carry text around the checked part, such as the thread
    // prefix.
    EXPECT_THAT(sim::RunGrid(c.invoke, args, 1, c.threads, 0), HasSubstr(c.fault));
  }
}

}  // namespace
