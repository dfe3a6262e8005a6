// The device build's libraries as an XLA host on a machine without a GPU
// driver meets them: each loads with dlopen, keeps its static CUDA runtime to
// itself, decodes frames, and reports the real runtime's "no driver" error.
#include <dlfcn.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/device/frames.h"
#include "tests/ffi/call_frame.h"
#include "xla/ffi/api/c_api.h"

namespace volta::test {
namespace {

constexpr int kInvalidArgument = 3;
constexpr int kInternal = 13;
// The exact text the runtime gives when no driver is found; the expected messages below repeat it.
constexpr char kNoDriver[] =
    "CUDA driver version is insufficient for CUDA runtime version";

// Loads the driver library and releases it at once. The answer only decides whether the no-driver
// test runs.
bool DriverPresent() {
  void* driver = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
  if (driver != nullptr) dlclose(driver);
  return driver != nullptr;
}

struct Library {
  const char* name;
  const char* path;
};

// volta_ops is always tested; the other two libraries only when the build defines their paths.
const Library kLibraries[] = {
    {"volta_ops", VOLTA_OPS_PATH},
#ifdef VOLTA_GDP_WMMA_PATH
    {"volta_gdp_wmma", VOLTA_GDP_WMMA_PATH},
#endif
#ifdef VOLTA_WMMA_PATH
    {"volta_wmma", VOLTA_WMMA_PATH},
#endif
};

struct HandlerCase {
  const char* library;
  const char* handler;
  FillFrame fill;
  // The outcome of a valid frame when the runtime finds no driver.
  int status;
  std::string message;
};

// Each case pairs a library path and handler name with the filler that builds a valid frame for
// it. VoltaGdpWmma reuses GdpFrame.
std::vector<HandlerCase> HandlerCases() {
  return {
      {VOLTA_OPS_PATH, "VoltaLayerNorm", LayerNormFrame, kInternal,
       std::string("volta_gdp launch: ") + kNoDriver},
      // The compute-capability query fails, so no capability is known.
      {VOLTA_OPS_PATH, "VoltaGdp", GdpFrame, kInvalidArgument,
       "VoltaGdp needs sm_75+ (mma.sync.m16n8k8); this device is sm_0. "
       "Volta needs an m8n8k4 port."},
#ifdef VOLTA_GDP_WMMA_PATH
      {VOLTA_GDP_WMMA_PATH, "VoltaGdpWmma", GdpFrame, kInternal,
       std::string("volta_gdp_wmma launch: ") + kNoDriver},
#endif
#ifdef VOLTA_WMMA_PATH
      // The shared-memory limit query fails, so the device allows nothing.
      {VOLTA_WMMA_PATH, "VoltaWmma", WmmaFrame, kInvalidArgument,
       "volta_wmma: needs 42 KB shared, device allows 0 KB"},
#endif
  };
}

// Loaded once per process and kept loaded, as an XLA host keeps them.
void* Open(const char* path) {
  // RTLD_LOCAL keeps each library's symbols out of the global scope. Opening a path that is
  // already loaded returns the same handle and adds a reference, which is never released.
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(handle, nullptr) << dlerror();
  return handle;
}

XLA_FFI_Handler* Handler(const HandlerCase& c) {
  void* library = Open(c.library);
  if (library == nullptr) return nullptr;
  // dlsym gives null for a missing handler, and the callers assert on that.
  return reinterpret_cast<XLA_FFI_Handler*>(dlsym(library, c.handler));
}

TEST(DeviceLibraryTest, LoadsAndKeepsItsCudaRuntimeToItself) {
  for (const Library& lib : kLibraries) {
    SCOPED_TRACE(lib.name);
    void* handle = Open(lib.path);
    ASSERT_NE(handle, nullptr);
    // dlsym on a handle searches the library and the libraries it depends on, so a null for each
    // CUDA runtime and registration symbol means none of them is exported there.
    for (const char* symbol :
         {"cudaGetLastError", "cudaLaunchKernel", "cudaGetErrorString",
          "__cudaRegisterFatBinary", "__cudaRegisterFunction",
          "__cudaPushCallConfiguration", "__cudaPopCallConfiguration"}) {
      EXPECT_EQ(dlsym(handle, symbol), nullptr) << symbol;
    }
  }
}

TEST(DeviceLibraryTest, HandlersReportTheirApiVersion) {
  for (const HandlerCase& c : HandlerCases()) {
    SCOPED_TRACE(c.handler);
    XLA_FFI_Handler* handler = Handler(c);
    ASSERT_NE(handler, nullptr);
    std::vector<float> storage;
    CallFrame f;
    c.fill(f, storage);
    // The metadata query goes through the handler with the frame filled, and the handler must
    // report the XLA FFI API version it was built against.
    const Metadata m = f.QueryMetadata(handler);
    EXPECT_TRUE(m.returned_null);
    EXPECT_EQ(m.api_major, XLA_FFI_API_MAJOR);
    EXPECT_EQ(m.api_minor, XLA_FFI_API_MINOR);
  }
}

TEST(DeviceLibraryTest, FramesThatDoNotMatchTheBindingAreRefused) {
  for (const HandlerCase& c : HandlerCases()) {
    SCOPED_TRACE(c.handler);
    XLA_FFI_Handler* handler = Handler(c);
    ASSERT_NE(handler, nullptr);
    std::vector<float> storage;
    CallFrame f;
    c.fill(f, storage);
    // One extra F32 argument on an otherwise valid frame, so only the argument count is wrong.
    f.Arg(F32, storage.data(), {4});
    const Outcome o = f.Call(handler);
    EXPECT_EQ(o.status, kInvalidArgument);
    EXPECT_NE(o.message.find("Wrong number of arguments"), std::string::npos)
        << o.message;
  }
  // LiveHostErrors must read zero once all the refusals above have been returned.
  EXPECT_EQ(LiveHostErrors(), 0);
}

TEST(DeviceLibraryTest, WithoutDriverEveryCallReportsTheRuntimesAnswer) {
  // The expected outcomes are the answers given without a driver, so a machine that has one skips
  // this test.
  if (DriverPresent()) GTEST_SKIP() << "a CUDA driver is installed here";
  for (const HandlerCase& c : HandlerCases()) {
    SCOPED_TRACE(c.handler);
    XLA_FFI_Handler* handler = Handler(c);
    ASSERT_NE(handler, nullptr);
    // Three attempts per handler: once the first call has failed to start the runtime, every later
    // call must still give the same status and message.
    for (int attempt = 0; attempt < 3; ++attempt) {
      // Each attempt builds fresh storage and a fresh frame, so the calls share nothing but the
      // loaded library.
      std::vector<float> storage;
      CallFrame f;
      c.fill(f, storage);
      const Outcome o = f.Call(handler);
      EXPECT_EQ(o.status, c.status) << "attempt " << attempt;
      EXPECT_EQ(o.message, c.message) << "attempt " << attempt;
    }
  }
  EXPECT_EQ(LiveHostErrors(), 0);
}

#ifdef VOLTA_WMMA_PATH
TEST(DeviceLibraryTest, VoltaWmmaRefusalsComeBeforeTheDevice) {
  XLA_FFI_Handler* handler = reinterpret_cast<XLA_FFI_Handler*>(
      dlsym(Open(VOLTA_WMMA_PATH), "VoltaWmma"));
  ASSERT_NE(handler, nullptr);
  // An empty k means that AttentionFrame gives k and v the dims of q.
  const struct {
    std::vector<int64_t> q, k;
    int64_t block_q, block_k;
    const char* message;
  } cases[] = {
      {{2, 64, 32}, {}, 64, 64, "q must be [N,H,S,D]"},
      {{1, 2, 64, 32}, {64, 32}, 64, 64, "k must be [N,H,Sk,D]"},
      {{1, 2, 64, 16}, {}, 32, 64, "volta_wmma: unsupported (D, bq, bk)"},
      {{1, 2, 64, (int64_t{1} << 32) + 32}, {1, 2, 64, 32}, 64, 64,
       "q must be [N,H,S,D] with N, H, S and D below 2^31"},
      {{1, 2, 64, 32}, {}, 128, 64,
       "volta_wmma: needs 77 KB shared, device allows 0 KB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<float> s;
    CallFrame f;
    AttentionFrame(f, s, c.q, c.block_q, c.block_k, c.k);
    const Outcome o = f.Call(handler);
    EXPECT_EQ(o.status, kInvalidArgument);
    EXPECT_EQ(o.message, c.message);
  }
}
#endif

#ifdef VOLTA_GDP_WMMA_PATH
TEST(DeviceLibraryTest, GdpWmmaChecksXBeforeAnyRuntimeCall) {
  XLA_FFI_Handler* handler = reinterpret_cast<XLA_FFI_Handler*>(
      dlsym(Open(VOLTA_GDP_WMMA_PATH), "VoltaGdpWmma"));
  ASSERT_NE(handler, nullptr);
  std::vector<float> s(4096, 0.0f);
  CallFrame f;
  // x is rank 1 [64] while every other operand and the result have valid shapes.
  f.Arg(F16, s.data(), {64}).Arg(F16, s.data(), {64, 64})
      .Arg(F16, s.data(), {64}).Arg(F16, s.data(), {64, 64})
      .Arg(F16, s.data(), {64}).Arg(F16, s.data(), {64})
      .Ret(F16, s.data(), {64, 64});
  const Outcome o = f.Call(handler);
  EXPECT_EQ(o.status, kInvalidArgument);
  // The refusal must name x's expected rank and shape.
  EXPECT_EQ(o.message, "x must be [M,K]");
}
#endif

}  // namespace
}  // namespace volta::test
