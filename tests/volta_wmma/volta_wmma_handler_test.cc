// VoltaWmma as an XLA host sees it: frame decoding, the shape checks, the
// choice of instance, the shared-memory budget and the two per-device tables,
// the launch configuration and the runtime's outcome.
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <cuda_fp16.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/driver.h"
#include "tests/ffi/call_frame.h"
#include "tests/reference/attention_reference.h"
#include "tests/support/halves.h"
#include "tests/support/sim_fixture.h"
#include "volta_wmma/volta_wmma.h"
#include "volta_wmma/volta_wmma_kernel.h"

namespace volta::test {
namespace {

using ::testing::HasSubstr;

// Aliases for the element types a frame can declare; U8 is the mask's type, and F32 appears only
// in frames meant to be refused.
constexpr auto F16 = XLA_FFI_DataType_F16;
constexpr auto F32 = XLA_FFI_DataType_F32;
constexpr auto U8 = XLA_FFI_DataType_U8;
// QueriesOnAnyDevice and the per-ordinal checks count queries of this one attribute and no other.
constexpr int kOptinAttribute = 97;  // cudaDevAttrMaxSharedMemoryPerBlockOptin

// The library keeps each device's limit and last raised kernel for the life
// of the process, so every test here sees the same device behind an ordinal,
// and a test that counts queries or raises owns its ordinal.
enum Ordinal : int {
  kRoomy = 0,          // 7.5, 96 KiB: every instance fits
  kExactlyEnough = 1,  // 78848 bytes: <32,128,64> just fits
  kOneByteShort = 2,   // 78847 bytes
  // Same roomy configuration as kRoomy; having its own ordinal keeps its query count at zero until
  // its test runs.
  kQueriedOnce = 3,
  kReportsZero = 4,    // its query succeeds with 0
  // Each raising test takes one of these four roomy ordinals, so no earlier call has already set
  // that device's last raised kernel.
  kRaiseRepeated = 5,
  kRaiseAlternating = 6,
  kRaiseFirst = 7,
  kRaiseSecond = 8,
  kTuring = 9,         // 7.5 with its own 64 KiB
  kSmall = 10,         // 20991 bytes: one short of <16,64,32>
  kVolta = 11,         // 7.0, 96 KiB: no sm_75 machine code runs there
  kNarrowGrid = 12,    // 7.5, 96 KiB, grid y and z up to 4
  // Devices() builds exactly kMissing entries, so this is the first ordinal with no configuration;
  // 16, -1 and 1000 in later tests lie outside the set as well.
  kMissing = 15,       // not configured: its query fails
};

// The base device has compute capability 7.5 and a 96 KiB opt-in limit, which is above 78848, the
// largest instance's need.
sim::DeviceConfig Roomy75() {
  sim::DeviceConfig d = sim::DeviceConfigFor(7, 5);
  d.max_shared_per_block_optin = 96 * 1024;
  return d;
}

std::vector<sim::DeviceConfig> Devices() {
  // One roomy entry is made for each ordinal below kMissing, then the special ones are edited in
  // place; ordinals 13 and 14 stay roomy and are not used here.
  std::vector<sim::DeviceConfig> d(kMissing, Roomy75());
  d[kExactlyEnough].max_shared_per_block_optin = 78848;
  d[kOneByteShort].max_shared_per_block_optin = 78847;
  d[kReportsZero].max_shared_per_block_optin = 0;
  // The whole entry is replaced, so this device keeps the simulator's default 7.5 limit rather
  // than 96 KiB.
  d[kTuring] = sim::DeviceConfigFor(7, 5);
  d[kSmall].max_shared_per_block_optin = 20991;
  // The 7.0 device gets the same 96 KiB, so every budget passes and any failure there comes from
  // the device code, not the limit.
  d[kVolta] = sim::DeviceConfigFor(7, 0);
  d[kVolta].max_shared_per_block_optin = 96 * 1024;
  // Only grid y and z are capped; since grid y comes from H and z from N, a fifth head or a fifth
  // batch is too many.
  d[kNarrowGrid].max_grid[1] = d[kNarrowGrid].max_grid[2] = 4;
  return d;
}

struct Shape {
  // The defaults describe one query against one key with D 32, which every D-32 triple accepts.
  int64_t n = 1, h = 1, s = 1, sk = 1, d = 32;
};

// Host storage of one call. Dry-run calls read nothing, so their frames
// point at a few placeholder bytes whatever the shape.
struct Tensors {
  std::vector<__half> q, k, v, bias, out;
  std::vector<unsigned char> mask;
};

// The default 64 by 64, with the default D 32, picks the 43520-byte instance, reported below as 42
// KB (43520 / 1024 = 42.5, truncated).
struct Tiles {
  int64_t block_q = 64, block_k = 64;
};

// The binding's operands; attributes follow in a valid frame's order.
void AddOperands(CallFrame& f, const Shape& s, Tensors* t) {
  // These are static so the pointers outlive this function and stay valid when the frame is called
  // later.
  static __half placeholder[8];
  static unsigned char mask_placeholder[8];
  // With no Tensors, every F16 operand shares the same eight placeholder halves; v is then null
  // and is never read.
  auto data = [&](std::vector<__half>* v) -> void* {
    return t != nullptr ? v->data() : placeholder;
  };
  // Binding order is q, k, v, bias [H,S,Sk], mask [N,Sk] as bytes, then the single result shaped
  // like q.
  f.Arg(F16, data(t ? &t->q : nullptr), {s.n, s.h, s.s, s.d})
      .Arg(F16, data(t ? &t->k : nullptr), {s.n, s.h, s.sk, s.d})
      .Arg(F16, data(t ? &t->v : nullptr), {s.n, s.h, s.sk, s.d})
      .Arg(F16, data(t ? &t->bias : nullptr), {s.h, s.s, s.sk})
      .Arg(U8, t != nullptr ? t->mask.data() : mask_placeholder, {s.n, s.sk})
      .Ret(F16, data(t ? &t->out : nullptr), {s.n, s.h, s.s, s.d});
}

// Attributes are added in name order, the one order a frame is accepted in; scale is a float, so
// it is encoded as F32.
void AddAttributes(CallFrame& f, Tiles tiles, float scale = 0.125f) {
  f.Attr("block_k", tiles.block_k).Attr("block_q", tiles.block_q)
      .Attr("scale", scale);
}

// One call on `ordinal`, made current first as the host does.
Outcome Call(const Shape& s, Tiles tiles, int ordinal = kRoomy,
             Tensors* t = nullptr) {
  // Only configured ordinals can be made current; the rest, such as -1, 16 or kMissing, leave the
  // current device unchanged and reach the library only through the frame.
  if (ordinal >= 0 && ordinal < kMissing) sim::SetCurrentDevice(ordinal);
  CallFrame f;
  AddOperands(f, s, t);
  AddAttributes(f, tiles);
  // This is the ordinal the handler asks the host for, and it selects the per-device limit and
  // raise entries.
  f.DeviceOrdinal(ordinal);
  return f.Call(VoltaWmma);
}

// Builds the expected symbol of volta_wmma_kernel for the given template arguments, compared with
// the device name recorded for a launch.
std::string InstanceName(int d, int bq, int bk) {
  return "_Z17volta_wmma_kernelILi" + std::to_string(d) + "ELi" +
         std::to_string(bq) + "ELi" + std::to_string(bk) +
         "EEvPK6__halfS2_S2_S2_PKhPS0_iiiiif";
}

// Sums over every simulator slot, not just the configured ones, so a query on any ordinal is
// caught.
int QueriesOnAnyDevice() {
  int n = 0;
  for (int d = 0; d < sim::kMaxDevices; ++d) {
    n += sim::AttributeQueries(d, kOptinAttribute);
  }
  return n;
}

class VoltaWmmaHandlerTest : public SimTest {
 protected:
  // Dry run records each launch's configuration without running a kernel, so placeholder operands
  // are enough for most tests.
  void SetUp() override {
    UseDevices(Devices());
    sim::SetDryRun(true);
  }
};

// A metadata query must return without launching; it reports only the API version and the traits
// word.
TEST_F(VoltaWmmaHandlerTest, MetadataReportsApiAndTraitWithoutRunning) {
  CallFrame f;
  AddOperands(f, Shape{}, nullptr);
  AddAttributes(f, Tiles{});
  const Metadata m = f.QueryMetadata(VoltaWmma);
  EXPECT_TRUE(m.returned_null);
  EXPECT_EQ(m.api_major, 0);
  EXPECT_EQ(m.api_minor, 1);
  EXPECT_EQ(m.traits, 1u);
  EXPECT_EQ(sim::Launches(), 0);
}

// Each frame differs from a valid one in one respect and must be refused as invalid argument
// (status 3) with a message, before any device work.
TEST_F(VoltaWmmaHandlerTest, FramesThatDoNotMatchTheBindingAreRefused) {
  std::vector<__half> h(64);
  std::vector<float> f32(64);
  std::vector<unsigned char> u8(64);
  const std::vector<int64_t> qkv = {1, 1, 2, 16};
  // Adds the first count operands in binding order; five is the valid count, and six adds a
  // surplus mask.
  auto args = [&](CallFrame& f, int count) {
    f.Arg(F16, h.data(), qkv);
    if (count > 1) f.Arg(F16, h.data(), qkv);
    if (count > 2) f.Arg(F16, h.data(), qkv);
    if (count > 3) f.Arg(F16, h.data(), {1, 2, 2});
    if (count > 4) f.Arg(U8, u8.data(), {1, 2});
    if (count > 5) f.Arg(U8, u8.data(), {1, 2});
  };
  auto out = [&](CallFrame& f) { f.Ret(F16, h.data(), qkv); };
  auto attrs = [](CallFrame& f) { AddAttributes(f, Tiles{32, 32}); };
  struct Case {
    const char* name;
    std::function<void(CallFrame&)> build;
  };
  const std::vector<Case> cases = {
      {"four arguments", [&](CallFrame& f) { args(f, 4); out(f); attrs(f); }},
      {"six arguments", [&](CallFrame& f) { args(f, 6); out(f); attrs(f); }},
      {"no result", [&](CallFrame& f) { args(f, 5); attrs(f); }},
      {"two results",
       [&](CallFrame& f) { args(f, 5); out(f); out(f); attrs(f); }},
      {"two attributes", [&](CallFrame& f) {
         // This frame has no scale attribute.
         args(f, 5); out(f);
         f.Attr("block_k", int64_t{32}).Attr("block_q", int64_t{32});
       }},
      {"mask as F16", [&](CallFrame& f) {
         args(f, 4); f.Arg(F16, h.data(), {1, 2}); out(f); attrs(f);
       }},
      {"q as F32", [&](CallFrame& f) {
         f.Arg(F32, f32.data(), qkv).Arg(F16, h.data(), qkv)
             .Arg(F16, h.data(), qkv).Arg(F16, h.data(), {1, 2, 2})
             .Arg(U8, u8.data(), {1, 2});
         out(f); attrs(f);
       }},
      {"out as F32", [&](CallFrame& f) {
         args(f, 5); f.Ret(F32, f32.data(), qkv); attrs(f);
       }},
      {"block_q as S32", [&](CallFrame& f) {
         args(f, 5); out(f);
         // block_q is encoded as a 32-bit integer where the binding takes a 64-bit one.
         f.Attr("block_k", int64_t{32}).AttrS32("block_q", 32)
             .Attr("scale", 0.125f);
       }},
      {"scale as F64", [&](CallFrame& f) {
         args(f, 5); out(f);
         // 0.125 without the f suffix is a double, so scale arrives as F64.
         f.Attr("block_k", int64_t{32}).Attr("block_q", int64_t{32})
             .Attr("scale", 0.125);
       }},
      {"attributes in binding order", [&](CallFrame& f) {
         args(f, 5); out(f);
         // Listing the attributes in declaration order rather than sorted by name is refused.
         f.Attr("scale", 0.125f).Attr("block_q", int64_t{32})
             .Attr("block_k", int64_t{32});
       }},
      {"prepare stage", [&](CallFrame& f) {
         args(f, 5); out(f); attrs(f);
         // Everything else is valid, but the call is issued at the prepare stage.
         f.Stage(XLA_FFI_ExecutionStage_PREPARE);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallFrame f;
    c.build(f);
    const Outcome o = f.Call(VoltaWmma);
    EXPECT_EQ(o.status, 3);
    EXPECT_FALSE(o.message.empty());
  }
  // Decoding fails before the handler reaches any launch, any limit query or any host error state.
  EXPECT_EQ(sim::Launches(), 0);
  EXPECT_EQ(QueriesOnAnyDevice(), 0);
  EXPECT_EQ(LiveHostErrors(), 0);

  // The same operands with the attributes sorted by name are accepted.
  CallFrame f;
  args(f, 5);
  out(f);
  attrs(f);
  // A rank-4 q with D 16 and tiles 32 by 32 gives the accepted triple (16, 32, 32).
  EXPECT_EQ(f.Call(VoltaWmma).status, 0);
}

TEST_F(VoltaWmmaHandlerTest, DeviceOrdinalTheHostCannotGiveIsRefused) {
  CallFrame f;
  AddOperands(f, Shape{}, nullptr);
  AddAttributes(f, Tiles{});
  // The host's own failure text must reach the caller unchanged inside the refusal.
  f.DeviceOrdinalFails("no device for this context");
  const Outcome o = f.Call(VoltaWmma);
  EXPECT_EQ(o.status, 3);
  EXPECT_THAT(o.message, HasSubstr("no device for this context"));
  EXPECT_EQ(sim::Launches(), 0);
}

// Each case must fail on shape with the exact message, before the triple, the limit or a launch is
// looked at.
TEST_F(VoltaWmmaHandlerTest, ShapeChecksComeFirstAndTouchNoDevice) {
  __half h[8];
  unsigned char u8[8];
  // This is 2^32: if only its low 32 bits were kept, big + 32 would read as 32, a valid D.
  const int64_t big = int64_t{1} << 32;
  struct Case {
    std::vector<int64_t> q, k;
    Tiles tiles;
    const char* message;
  };
  const Case cases[] = {
      // An unsupported triple does not hide a wrong rank.
      {{1, 2, 16}, {1, 1, 2, 16}, {48, 48}, "q must be [N,H,S,D]"},
      {{1, 1, 2, 16, 1}, {1, 1, 2, 16}, {32, 32}, "q must be [N,H,S,D]"},
      {{}, {1, 1, 2, 16}, {32, 32}, "q must be [N,H,S,D]"},
      {{1, 1, 2, 16}, {1, 2}, {32, 32}, "k must be [N,H,Sk,D]"},
      {{1, 1, 2, 16}, {}, {32, 32}, "k must be [N,H,Sk,D]"},
      // Sizes are refused, not narrowed to their low 32 bits.
      {{1, 1, 2, big + 32}, {1, 1, 2, 32}, {32, 32},
       "q must be [N,H,S,D] with N, H, S and D below 2^31"},
      {{1, 1, big + 100, 32}, {1, 1, 2, 32}, {32, 32},
       "q must be [N,H,S,D] with N, H, S and D below 2^31"},
      {{int64_t{1} << 31, 1, 2, 32}, {1, 1, 2, 32}, {32, 32},
       "q must be [N,H,S,D] with N, H, S and D below 2^31"},
      {{1, -big, 2, 32}, {1, 1, 2, 32}, {32, 32},
       "q must be [N,H,S,D] with N, H, S and D below 2^31"},
      {{1, 1, 2, 32}, {1, 1, big, 32}, {32, 32},
       "k must be [N,H,Sk,D] with Sk below 2^31"},
  };
  for (const Case& c : cases) {
    CallFrame f;
    // Only q and k carry meaningful shapes; the other operands are one-element placeholders, so
    // they are not what fails.
    f.Arg(F16, h, c.q).Arg(F16, h, c.k).Arg(F16, h, {1}).Arg(F16, h, {1})
        .Arg(U8, u8, {1}).Ret(F16, h, {1});
    AddAttributes(f, c.tiles);
    const Outcome o = f.Call(VoltaWmma);
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.message, c.message);
  }
  EXPECT_EQ(sim::Launches(), 0);
  EXPECT_EQ(QueriesOnAnyDevice(), 0);
}

TEST_F(VoltaWmmaHandlerTest, OnlyQsRankAndKsLengthAreRead) {
  // k, v, bias, mask and out of any other shape; Sk need not equal S.
  __half h[8];
  unsigned char u8[8];
  CallFrame f;
  // k has only three dimensions here, and its third, 90, serves as Sk; q gives D 32 and the
  // accepted triple (32, 32, 32).
  f.Arg(F16, h, {2, 3, 100, 32}).Arg(F16, h, {7, 1, 90})
      .Arg(F16, h, {5}).Arg(F16, h, {}).Arg(U8, u8, {1, 2, 3, 4, 5})
      .Ret(F16, h, {3});
  AddAttributes(f, Tiles{32, 32});
  EXPECT_EQ(f.Call(VoltaWmma).status, 0);
}

// One row of kAccepted; d may differ from inst_d because D 8 runs the D 16 instance.
struct Instance {
  int d, block_q, block_k;       // the accepted triple
  int inst_d;                    // the instance's template head size
  unsigned shared_bytes, threads;
};

// Every accepted triple, with the instance's launch constants.
constexpr Instance kAccepted[] = {
    {8, 32, 32, 16, 11520, 64},    {8, 64, 32, 16, 20992, 128},
    {8, 64, 64, 16, 35328, 128},   {16, 32, 32, 16, 11520, 64},
    {16, 64, 32, 16, 20992, 128},  {16, 64, 64, 16, 35328, 128},
    {32, 32, 32, 32, 15616, 64},   {32, 32, 64, 32, 25856, 64},
    {32, 64, 32, 32, 27136, 128},  {32, 64, 64, 32, 43520, 128},
    {32, 128, 32, 32, 50176, 256}, {32, 128, 64, 32, 78848, 256},
    {64, 32, 32, 64, 23808, 64},   {64, 64, 32, 64, 39424, 128},
    {64, 64, 64, 64, 59904, 128},
};

// S is block_q + 1, so grid x must be 2, with y from H (3) and z from N (2); Sk 5 does not enter
// the grid.
TEST_F(VoltaWmmaHandlerTest, EveryAcceptedTripleLaunchesItsInstance) {
  for (const Instance& i : kAccepted) {
    SCOPED_TRACE(testing::Message() << "D " << i.d << ", block_q "
                                    << i.block_q << ", block_k " << i.block_k);
    // Only its address matters: the launch must carry that address as its stream.
    int stream_tag;
    // Counters are reset each round, so Launches() counts only this call's launch.
    sim::ResetCounters();
    CallFrame f;
    AddOperands(f, Shape{.n = 2, .h = 3, .s = i.block_q + 1, .sk = 5, .d = i.d},
                nullptr);
    AddAttributes(f, Tiles{i.block_q, i.block_k});
    f.DeviceOrdinal(kRoomy).Stream(&stream_tag);
    const Outcome o = f.Call(VoltaWmma);
    ASSERT_EQ(o.status, 0) << o.message;
    ASSERT_EQ(sim::Launches(), 1);
    const auto launch = sim::LastLaunch();
    EXPECT_EQ(launch->device_name,
              InstanceName(i.inst_d, i.block_q, i.block_k));
    EXPECT_EQ(launch->grid.x, 2u);
    EXPECT_EQ(launch->grid.y, 3u);
    EXPECT_EQ(launch->grid.z, 2u);
    EXPECT_EQ(launch->block.x, i.threads);
    EXPECT_EQ(launch->block.y, 1u);
    EXPECT_EQ(launch->block.z, 1u);
    EXPECT_EQ(launch->shared_bytes, i.shared_bytes);
    EXPECT_EQ(launch->stream, static_cast<void*>(&stream_tag));
  }
}

// Exact sizes, so that AddressSanitizer sees any access outside them.
Tensors RandomTensors(const Shape& s, uint32_t seed) {
  // N*H is the leading count shared by q, k, v and out.
  const size_t bh = static_cast<size_t>(s.n * s.h);
  Tensors t;
  t.q = RandomHalves(bh * s.s * s.d, seed);
  t.k = RandomHalves(bh * s.sk * s.d, seed + 1);
  t.v = RandomHalves(bh * s.sk * s.d, seed + 2);
  // bias has no batch axis, so it holds H*S*Sk halves, drawn between -1 and 1.
  t.bias = RandomHalves(static_cast<size_t>(s.h * s.s * s.sk), seed + 3, -1, 1);
  t.out.assign(bh * s.s * s.d, FromBits(0x7e00));  // NaN until written
  const auto r = RandomFloats(static_cast<size_t>(s.n * s.sk), seed + 4, 0, 5);
  for (float x : r) t.mask.push_back(x < 1 ? 0 : 1);  // about one in five masked
  return t;
}

TEST_F(VoltaWmmaHandlerTest, ComputesAttentionForEveryAcceptedTriple) {
  // This is a real run: the kernel executes on the simulator and writes out.
  sim::SetDryRun(false);
  for (const Instance& i : kAccepted) {
    SCOPED_TRACE(testing::Message() << "D " << i.d << ", block_q "
                                    << i.block_q << ", block_k " << i.block_k);
    // Two query tiles and two key blocks, both partly filled.
    const Shape shape{.n = 2, .h = 2, .s = i.block_q + 5, .sk = i.block_k + 7,
                      .d = i.d};
    Tensors t = RandomTensors(shape, 100 + i.d + i.block_q + i.block_k);
    // The usual 1/sqrt(D): 0.125 for D 64, and about 0.177 for D 32.
    const float scale = 1.0f / std::sqrt(static_cast<float>(i.d));
    CallFrame f;
    AddOperands(f, shape, &t);
    AddAttributes(f, Tiles{i.block_q, i.block_k}, scale);
    f.DeviceOrdinal(kRoomy);
    const Outcome o = f.Call(VoltaWmma);
    ASSERT_EQ(o.status, 0) << o.message;

    // Both references get the true D in their inputs; the step model also gets inst_d and block_k
    // so it follows the instance that ran.
    const reference::AttentionInputs in = {
        t.q.data(), t.k.data(), t.v.data(), t.bias.data(), t.mask.data(),
        int(shape.n), int(shape.h), int(shape.s), int(shape.sk), i.d, scale};
    std::vector<__half> model(t.out.size());
    reference::Attention(i.inst_d, i.block_k, in, model.data());
    const std::vector<double> exact =
        reference::AttentionFloat64(i.block_k, in);
    // Bit for bit against the model of the kernel's steps; against float64
    // within the two half-precision roundings (weights and output).
    double v_max = 0;
    for (__half x : t.v) v_max = std::fmax(v_max, std::fabs(__half2float(x)));
    int mismatches = 0, outside = 0;
    for (size_t e = 0; e < t.out.size(); ++e) {
      if (Bits(t.out[e]) != Bits(model[e])) ++mismatches;
      // The bound is 2^-10 of v_max plus |exact|; for example, v_max 3 and exact 1 allow 4/1024,
      // about 0.0039. It is written as !(<=) so that a NaN left in out counts as outside.
      if (!(std::fabs(__half2float(t.out[e]) - exact[e]) <=
            std::ldexp(v_max + std::fabs(exact[e]), -10))) {
        ++outside;
      }
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(outside, 0);
  }
}

// Every triple outside kAccepted must be refused with one message, on a configured ordinal and an
// unconfigured one alike; this includes tile pairs that D 32 accepts but D 8, 16 or 64 does not.
TEST_F(VoltaWmmaHandlerTest, OtherTriplesAreRefusedBeforeTheDevice) {
  const struct {
    int64_t d, block_q, block_k;
  } refused[] = {
      {16, 32, 64}, {8, 32, 64},  {64, 32, 64},  {64, 128, 32},
      {64, 128, 64}, {8, 128, 32}, {16, 128, 64}, {32, 64, 128},
      {32, 256, 64}, {24, 64, 64}, {48, 64, 64},  {128, 64, 64},
      {0, 32, 32},  {32, 16, 32},  {32, 32, 16},  {32, 64, -64},
      {32, (int64_t{1} << 32) + 64, 64},  // compared as 64-bit values
      {32, 64, (int64_t{1} << 32) + 32},
  };
  for (const auto& r : refused) {
    // Ordinal 16 has no configuration, so the identical message shows that the triple check runs
    // before any device lookup.
    for (int ordinal : {int{kRoomy}, 16}) {
      const Outcome o =
          Call(Shape{.s = 4, .d = r.d}, Tiles{r.block_q, r.block_k}, ordinal);
      EXPECT_EQ(o.status, 3);
      EXPECT_EQ(o.message, "volta_wmma: unsupported (D, bq, bk)")
          << r.d << ", " << r.block_q << ", " << r.block_k;
    }
  }
  EXPECT_EQ(sim::Launches(), 0);
  EXPECT_EQ(QueriesOnAnyDevice(), 0);
  // No kernel has its shared limit raised either.
  EXPECT_EQ(sim::FuncSetAttributeCalls(), 0);
}

TEST_F(VoltaWmmaHandlerTest, GridCoversSWithBlocksOfBlockQRows) {
  const struct {
    int64_t n, h, s;
    int64_t block_q, block_k;
    unsigned x;
  } cases[] = {
      {2, 12, 65, 64, 32, 2},  // grid (2, 12, 2)
      {1, 1, 1, 32, 32, 1},
      {1, 1, 32, 32, 32, 1},
      {1, 1, 33, 32, 32, 2},
      {1, 1, 128, 128, 64, 1},
      {1, 1, 129, 128, 64, 2},
      {1, 1, 2147483647, 32, 32, 67108864},  // no overflow at the top of int
  };
  // Grid x counts block_q-row tiles over S: 65 rows in 64-row tiles need 2, 33 in 32 need 2, and
  // 32 in 32 need 1. The last case, 2147483647 over 32, gives 67108864 only if the rounding does
  // not overflow int.
  for (const auto& c : cases) {
    const Outcome o = Call(Shape{.n = c.n, .h = c.h, .s = c.s, .d = 32},
                           Tiles{c.block_q, c.block_k});
    ASSERT_EQ(o.status, 0) << o.message;
    const auto launch = sim::LastLaunch();
    EXPECT_EQ(launch->grid.x, c.x) << c.s;
    EXPECT_EQ(launch->grid.y, unsigned(c.h));
    EXPECT_EQ(launch->grid.z, unsigned(c.n));
  }
}

// The handler's own checks do not refuse zero, negative or too-large grid extents; the runtime
// rejects the launch, which arrives as status 13 with the launch prefix and the runtime's text.
TEST_F(VoltaWmmaHandlerTest, EmptyOrOversizedGridIsALaunchFailure) {
  const std::string invalid =
      "volta_wmma launch: invalid configuration argument";
  const struct {
    Shape shape;
    int ordinal;
  } cases[] = {
      {{.n = 0, .h = 2, .s = 8}, kRoomy},
      {{.n = 2, .h = 0, .s = 8}, kRoomy},
      {{.n = 2, .h = 2, .s = 0}, kRoomy},
      {{.n = 2, .h = 2, .s = -5}, kRoomy},
      {{.n = 1, .h = 65536, .s = 8}, kRoomy},
      {{.n = 65536, .h = 1, .s = 8}, kRoomy},
      {{.n = 1, .h = 5, .s = 8}, kNarrowGrid},
      {{.n = 5, .h = 1, .s = 8}, kNarrowGrid},
  };
  for (const auto& c : cases) {
    const Outcome o = Call(c.shape, Tiles{64, 64}, c.ordinal);
    EXPECT_EQ(o.status, 13);
    EXPECT_EQ(o.message, invalid);
  }
  // A rejected configuration is not counted as a launch.
  EXPECT_EQ(sim::Launches(), 0);
  // Four heads and four batches just fit within the narrow device's caps.
  EXPECT_EQ(Call(Shape{.n = 4, .h = 4, .s = 8}, Tiles{64, 64}, kNarrowGrid).status,
            0);
  // No host-side error record outlives these failures.
  EXPECT_EQ(LiveHostErrors(), 0);
}

// Sk 0 enters no part of the grid, so the launch goes ahead.
TEST_F(VoltaWmmaHandlerTest, ZeroKeysStillLaunch) {
  EXPECT_EQ(Call(Shape{.s = 8, .sk = 0}, Tiles{64, 64}).status, 0);
  EXPECT_EQ(sim::Launches(), 1);
}

// (32, 128, 64) needs 78848 bytes: a limit equal to that launches, and a limit one byte lower
// refuses.
TEST_F(VoltaWmmaHandlerTest, ABudgetEqualToTheInstanceLaunches) {
  const Shape shape{.s = 8, .d = 32};
  EXPECT_EQ(Call(shape, Tiles{128, 64}, kExactlyEnough).status, 0);
  EXPECT_EQ(sim::Launches(), 1);

  const Outcome o = Call(shape, Tiles{128, 64}, kOneByteShort);
  EXPECT_EQ(o.status, 3);
  // Whole KB are truncated: 78848 / 1024 is exactly 77, while 78847 / 1024 is just under 77 and
  // shows as 76.
  EXPECT_EQ(o.message,
            "volta_wmma: needs 77 KB shared, device allows 76 KB");
  EXPECT_EQ(sim::Launches(), 1);
}

// Because KB figures are truncated, a shortfall of one byte can show as two equal figures, as with
// 20992 against 20991 (20 KB for both).
TEST_F(VoltaWmmaHandlerTest, ShortfallMessageGivesBothFiguresInWholeKB) {
  const struct {
    int64_t d, block_q, block_k;
    int ordinal;
    const char* message;
  } cases[] = {
      {32, 128, 64, kTuring,
       "volta_wmma: needs 77 KB shared, device allows 64 KB"},
      // Head size 8 takes the D = 16 instance's byte count (20992).
      {8, 64, 32, kSmall, "volta_wmma: needs 20 KB shared, device allows 20 KB"},
      {64, 64, 64, kSmall, "volta_wmma: needs 58 KB shared, device allows 20 KB"},
      {16, 32, 32, 16, "volta_wmma: needs 11 KB shared, device allows 0 KB"},
      {16, 64, 32, -1, "volta_wmma: needs 20 KB shared, device allows 0 KB"},
  };
  // Ordinals 16 and -1 have no table entry and count as a limit of 0.
  for (const auto& c : cases) {
    const Outcome o = Call(Shape{.s = 8, .d = c.d}, Tiles{c.block_q, c.block_k},
                           c.ordinal);
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.message, c.message);
  }
  EXPECT_EQ(sim::Launches(), 0);
  EXPECT_EQ(sim::FuncSetAttributeCalls(), 0);
  // A refused call leaves behind no pushed launch configuration.
  EXPECT_EQ(sim::PendingConfigurations("libvolta_wmma"), 0);
}

// Ordinals outside the library's tables, whether past the configured set, negative or far beyond,
// get a limit of 0 without any query, so every accepted triple is refused on budget.
TEST_F(VoltaWmmaHandlerTest, OrdinalsOutsideTheTablesAreNeverQueried) {
  for (int ordinal : {16, -1, 1000}) {
    for (const Instance& i : kAccepted) {
      const Outcome o = Call(Shape{.s = 8, .d = i.d},
                             Tiles{i.block_q, i.block_k}, ordinal);
      EXPECT_EQ(o.status, 3);
      EXPECT_THAT(o.message, HasSubstr(" KB shared, device allows 0 KB"));
    }
  }
  EXPECT_EQ(QueriesOnAnyDevice(), 0);
  EXPECT_EQ(sim::FuncSetAttributeCalls(), 0);
  EXPECT_EQ(sim::Launches(), 0);
}

// A successful non-zero answer is kept for the life of the process, so three calls make only one
// query.
TEST_F(VoltaWmmaHandlerTest, EachDeviceIsQueriedOnceForItsLimit) {
  for (int call = 0; call < 3; ++call) {
    EXPECT_EQ(Call(Shape{.s = 8}, Tiles{64, 64}, kQueriedOnce).status, 0);
  }
  EXPECT_EQ(sim::AttributeQueries(kQueriedOnce, kOptinAttribute), 1);
  EXPECT_EQ(QueriesOnAnyDevice(), 1);
}

// A reported 0 is not kept, so each call asks again and each call is refused on budget.
TEST_F(VoltaWmmaHandlerTest, ADeviceReportingNoLimitIsQueriedEveryCall) {
  for (int call = 1; call <= 3; ++call) {
    const Outcome o = Call(Shape{.s = 8}, Tiles{64, 64}, kReportsZero);
    EXPECT_EQ(o.message, "volta_wmma: needs 42 KB shared, device allows 0 KB");
    EXPECT_EQ(sim::AttributeQueries(kReportsZero, kOptinAttribute), call);
  }
}

// A failed query counts as 0 and is asked again on the next call; the runtime error is cleared so
// it cannot surface in a later call.
TEST_F(VoltaWmmaHandlerTest, AFailedQueryLeavesNoErrorForTheNextCall) {
  for (int call = 1; call <= 2; ++call) {
    const Outcome o = Call(Shape{.s = 8}, Tiles{64, 64}, kMissing);
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.message, "volta_wmma: needs 42 KB shared, device allows 0 KB");
    EXPECT_EQ(sim::AttributeQueries(kMissing, kOptinAttribute), call);
    EXPECT_EQ(sim::PeekLastError("libvolta_wmma"), cudaSuccess);
  }
  // A later call on a good device is unaffected.
  EXPECT_EQ(Call(Shape{.s = 8}, Tiles{64, 64}, kRoomy).status, 0);
}

// The 78848-byte instance needs its shared limit raised, and the 43520-byte one does not. Each
// device remembers only its last raised kernel, so repeating that kernel skips the raise.
TEST_F(VoltaWmmaHandlerTest, SameRaisingInstanceIsRaisedOncePerDevice) {
  const Shape shape{.s = 8, .d = 32};
  EXPECT_EQ(Call(shape, Tiles{128, 64}, kRaiseRepeated).status, 0);
  EXPECT_EQ(Call(shape, Tiles{128, 64}, kRaiseRepeated).status, 0);
  EXPECT_EQ(sim::FuncSetAttributeCalls(), 1);
  // A non-raising instance in between changes nothing.
  EXPECT_EQ(Call(shape, Tiles{64, 64}, kRaiseRepeated).status, 0);
  EXPECT_EQ(Call(shape, Tiles{128, 64}, kRaiseRepeated).status, 0);
  EXPECT_EQ(sim::FuncSetAttributeCalls(), 1);
  // The single raise went to exactly this instance.
  EXPECT_EQ(sim::FuncSetAttributeCalls(
                reinterpret_cast<const void*>(&volta_wmma_kernel<32, 128, 64>)),
            1);
}

// Both instances need a raise (78848 and 59904 bytes), and each call switches the device's last
// raised kernel, so all three calls raise.
TEST_F(VoltaWmmaHandlerTest, AlternatingRaisingInstancesRaiseEveryChange) {
  EXPECT_EQ(Call(Shape{.s = 8, .d = 32}, Tiles{128, 64}, kRaiseAlternating).status, 0);
  EXPECT_EQ(Call(Shape{.s = 8, .d = 64}, Tiles{64, 64}, kRaiseAlternating).status, 0);
  EXPECT_EQ(Call(Shape{.s = 8, .d = 32}, Tiles{128, 64}, kRaiseAlternating).status, 0);
  EXPECT_EQ(sim::FuncSetAttributeCalls(), 3);
  EXPECT_EQ(sim::Launches(), 3);
}

// kRaiseFirst and kRaiseSecond keep separate entries: each raises once, and repeated calls on
// either raise nothing.
TEST_F(VoltaWmmaHandlerTest, EachDeviceIsRaisedOnItsOwn) {
  const Shape shape{.s = 8, .d = 32};
  EXPECT_EQ(Call(shape, Tiles{128, 64}, kRaiseFirst).status, 0);
  EXPECT_EQ(sim::FuncSetAttributeCalls(), 1);
  EXPECT_EQ(Call(shape, Tiles{128, 64}, kRaiseSecond).status, 0);
  EXPECT_EQ(sim::FuncSetAttributeCalls(), 2);
  EXPECT_EQ(Call(shape, Tiles{128, 64}, kRaiseFirst).status, 0);
  EXPECT_EQ(Call(shape, Tiles{128, 64}, kRaiseSecond).status, 0);
  EXPECT_EQ(sim::FuncSetAttributeCalls(), 2);
}

// (32, 128, 32) at 50176 bytes fits and raises, while (32, 128, 64) at 78848 is refused before any
// raise. The entry therefore still names the first instance, and the third call raises nothing.
TEST_F(VoltaWmmaHandlerTest, ACallRefusedByTheBudgetLeavesTheRaiseAlone) {
  const Shape shape{.s = 8, .d = 32};
  EXPECT_EQ(Call(shape, Tiles{128, 32}, kOneByteShort).status, 0);
  EXPECT_EQ(Call(shape, Tiles{128, 64}, kOneByteShort).status, 3);
  EXPECT_EQ(Call(shape, Tiles{128, 32}, kOneByteShort).status, 0);
  EXPECT_EQ(sim::FuncSetAttributeCalls(), 1);
}

// Tiles of 32 by 32 need no raise, so the failure comes from the launch itself and is reported as
// status 13 with the launch prefix.
TEST_F(VoltaWmmaHandlerTest, DeviceWithoutSm75CodeGetsNoKernelImage) {
  for (int64_t d : {8, 32, 64}) {
    const Outcome o = Call(Shape{.s = 8, .d = d}, Tiles{32, 32}, kVolta);
    EXPECT_EQ(o.status, 13);
    EXPECT_EQ(o.message,
              "volta_wmma launch: no kernel image is available for execution "
              "on the device");
  }
  EXPECT_EQ(sim::Launches(), 0);
}

TEST_F(VoltaWmmaHandlerTest, AFailedRaiseIsALaunchFailureAndIsNotRetried) {
  // The raise of an sm_75 kernel fails on a 7.0 device, and so does the
  // launch, for the same reason.
  for (int call = 0; call < 2; ++call) {
    const Outcome o = Call(Shape{.s = 8, .d = 32}, Tiles{128, 64}, kVolta);
    EXPECT_EQ(o.status, 13);
    EXPECT_EQ(o.message,
              "volta_wmma launch: no kernel image is available for execution "
              "on the device");
  }
  // The second call makes no raise attempt, yet it reports the same failure.
  EXPECT_EQ(sim::FuncSetAttributeCalls(), 1);
  EXPECT_EQ(sim::Launches(), 0);
  // The failure leaves no error pending in the library's runtime.
  EXPECT_EQ(sim::PeekLastError("libvolta_wmma"), cudaSuccess);
}

// Interleaves a success, a runtime-rejected launch (N 0) and a budget refusal (77 KB against 64
// KB) 500 times; none of them may leave configuration or error state behind.
TEST_F(VoltaWmmaHandlerTest, ManyCallsLeaveNoConfigurationOrErrorPending) {
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(Call(Shape{.s = 8}, Tiles{64, 64}).status, 0);
    ASSERT_EQ(Call(Shape{.n = 0, .s = 8}, Tiles{64, 64}).status, 13);
    ASSERT_EQ(Call(Shape{.s = 8}, Tiles{128, 64}, kTuring).status, 3);
  }
  EXPECT_EQ(sim::PendingConfigurations("libvolta_wmma"), 0);
  EXPECT_EQ(sim::PeekLastError("libvolta_wmma"), cudaSuccess);
}

}  // namespace
}  // namespace volta::test
