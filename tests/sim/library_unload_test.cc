// Unloading a CPU-device library: after a real call, dlclose unmaps it, its
// image is unregistered while its runtime instance still stands and only then
// is the instance torn down, and the library loads and works again. Every
// load happens in a child process, so the test process never maps a library.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <cuda_fp16.h>
#include <gtest/gtest.h>

#include "sim/driver.h"
#include "tests/ffi/call_frame.h"

namespace volta::test {
namespace {

constexpr auto F16 = XLA_FFI_DataType_F16;
constexpr auto F32 = XLA_FFI_DataType_F32;
constexpr auto U8 = XLA_FFI_DataType_U8;

// Storage for one small valid call of any of the handlers.
struct Buffers {
  std::vector<__half> in = std::vector<__half>(1024, __float2half_rn(0.5f));
  std::vector<float> ones = std::vector<float>(64, 1.0f);
  std::vector<float> zeros = std::vector<float>(64, 0.0f);
  std::vector<unsigned char> mask = std::vector<unsigned char>(64, 1);
  std::vector<__half> out = std::vector<__half>(1024);
};

void LayerNormFrame(CallFrame& f, Buffers& b) {
  f.Arg(F16, b.in.data(), {2, 8})
      .Arg(F32, b.ones.data(), {8})
      .Arg(F32, b.zeros.data(), {8})
      .Ret(F16, b.out.data(), {2, 8})
      .Attr("eps", 1e-5f);
}

void GdpWmmaFrame(CallFrame& f, Buffers& b) {
  f.Arg(F16, b.in.data(), {16, 16})
      .Arg(F16, b.in.data(), {16, 16})
      .Arg(F16, b.in.data(), {16})
      .Arg(F16, b.in.data(), {16, 16})
      .Arg(F16, b.in.data(), {16})
      .Arg(F16, b.in.data(), {16})
      .Ret(F16, b.out.data(), {16, 16});
}

void WmmaFrame(CallFrame& f, Buffers& b) {
  f.Arg(F16, b.in.data(), {1, 1, 4, 32})
      .Arg(F16, b.in.data(), {1, 1, 4, 32})
      .Arg(F16, b.in.data(), {1, 1, 4, 32})
      .Arg(F16, b.in.data(), {1, 4, 4})
      .Arg(U8, b.mask.data(), {1, 4})
      .Ret(F16, b.out.data(), {1, 1, 4, 32})
      .Attr("block_k", int64_t{64})
      .Attr("block_q", int64_t{64})
      .Attr("scale", 0.125f);
}

struct Library {
  const char* name;
  const char* path;
  const char* handler;
  void (*fill)(CallFrame&, Buffers&);
};

void PrintTo(const Library& lib, std::ostream* os) { *os << lib.name; }

const Library kLibraries[] = {
    {"volta_ops", VOLTA_OPS_PATH, "VoltaLayerNorm", LayerNormFrame},
#ifdef VOLTA_GDP_WMMA_PATH
    {"volta_gdp_wmma", VOLTA_GDP_WMMA_PATH, "VoltaGdpWmma", GdpWmmaFrame},
#endif
#ifdef VOLTA_WMMA_PATH
    {"volta_wmma", VOLTA_WMMA_PATH, "VoltaWmma", WmmaFrame},
#endif
};

bool Loaded(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

bool Mapped(const char* path) {
  std::ifstream maps("/proc/self/maps");
  const std::string contents((std::istreambuf_iterator<char>(maps)), {});
  return contents.find(path) != std::string::npos;
}

void Say(int fd, const std::string& line) {
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// In the child: loads, calls, unloads, twice, and writes what it sees to
// `fd`, a line at a time so that a crash still leaves the lines before it.
void LoadCallUnload(const Library& lib, int fd) {
  sim::ConfigureDevices({sim::DeviceConfigFor(7, 5)});
  for (int round = 1; round <= 2; ++round) {
    sim::ResetCounters();
    void* handle = dlopen(lib.path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return Say(fd, std::string("dlopen: ") + dlerror());
    auto* handler =
        reinterpret_cast<XLA_FFI_Handler*>(dlsym(handle, lib.handler));
    if (handler == nullptr) return Say(fd, std::string("dlsym: ") + dlerror());
    Buffers buffers;
    CallFrame frame;
    lib.fill(frame, buffers);
    const Outcome o = frame.Call(handler);
    Say(fd, "call: status " + std::to_string(o.status) + " \"" + o.message +
                "\", launches " + std::to_string(sim::Launches()));
    if (dlclose(handle) != 0) return Say(fd, std::string("dlclose: ") + dlerror());
    Say(fd, std::string("loaded: ") + (Loaded(lib.path) ? "yes" : "no"));
    Say(fd, std::string("mapped: ") + (Mapped(lib.path) ? "yes" : "no"));
    for (const sim::TeardownEvent& e : sim::TeardownEvents()) {
      if (e.kind == sim::TeardownEvent::kImageUnregistered) {
        Say(fd, "image unregistered in " + e.module + ", runtime " +
                    (e.runtime_alive ? "alive" : "gone"));
      } else {
        Say(fd, "runtime torn down in " + e.module);
      }
    }
  }
}

// Runs LoadCallUnload in a child process and returns its lines. The child
// leaves by _exit so that the exit handlers it inherited (GoogleTest's among
// them) run in the parent only. That also skips LeakSanitizer's exit check,
// which would report the handler objects that XLA's handler macro builds at a
// handler's first call and never frees, orphaned by every unload.
std::string InChild(const Library& lib) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(fds[0]);
    try {
      LoadCallUnload(lib, fds[1]);
    } catch (const std::exception& e) {
      Say(fds[1], std::string("exception: ") + e.what());
      _exit(1);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string lines;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) lines.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child ended with wait status " << status;
  return lines;
}

class LibraryUnloadTest : public ::testing::TestWithParam<Library> {};

TEST_P(LibraryUnloadTest, UnloadsAfterUnregisteringItsImageAndLoadsAgain) {
  const Library& lib = GetParam();
  const std::string round = std::string() +
      "call: status 0 \"\", launches 1\n"
      "loaded: no\n"
      "mapped: no\n"
      "image unregistered in " + lib.path + ", runtime alive\n"
      "runtime torn down in " + lib.path + "\n";
  EXPECT_EQ(InChild(lib), round + round);
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, LibraryUnloadTest, ::testing::ValuesIn(kLibraries),
    [](const ::testing::TestParamInfo<Library>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace volta::test
