// The handler object: built once, on the first call, under a guard that
// concurrent first callers share; the success path allocates nothing.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include <cuda_fp16.h>
#include <gtest/gtest.h>

#include "sim/driver.h"
#include "tests/ffi/call_frame.h"
#include "tests/support/count_allocations.h"
#include "volta_ops/gdp.h"
#include "volta_ops/layer_norm.h"


namespace volta::test {
namespace {

// A valid layer norm frame on x [4, 4] of zeros, with gamma and beta [4] and eps 1e-5.
struct Operands {
  std::vector<__half> x = std::vector<__half>(16), out = std::vector<__half>(16);
  std::vector<float> gamma = std::vector<float>(4), beta = std::vector<float>(4);
  void Fill(CallFrame& f) {
    f.Arg(XLA_FFI_DataType_F16, x.data(), {4, 4})
        .Arg(XLA_FFI_DataType_F32, gamma.data(), {4})
        .Arg(XLA_FFI_DataType_F32, beta.data(), {4})
        .Ret(XLA_FFI_DataType_F16, out.data(), {4, 4})
        .Attr("eps", 1e-5f);
  }
};

// Allocations made by `fn` in a child process, so that the parent's handler
// static stays unbuilt.
template <typename Fn>
long AllocationsInChild(Fn fn) {
  // The child sends its count back through a pipe; if nothing arrives, the parent's -1 is
  // returned.
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const long n = fn();
    (void)!write(fds[1], &n, sizeof n);
    // _exit skips static destructors and atexit handlers, so the child ends without running
    // gtest's or the program's teardown.
    _exit(0);
  }
  close(fds[1]);
  long n = -1;
  EXPECT_EQ(read(fds[0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
  close(fds[0]);
  int status = 0;
  // The status check fails if the child crashed or exited with a nonzero code.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return n;
}

TEST(LayerNormHandlerObject, FirstCallBuildsItAndLaterCallsAllocateNothing) {
  // In dry run the launch is recorded but no kernel executes, so only the handler's own
  // allocations are counted.
  sim::SetDryRun(true);
  Operands ops;
  CallFrame frame;
  ops.Fill(frame);
  XLA_FFI_CallFrame* f = frame.Frame();
  long before = allocations;
  // The first call's allocations are those of constructing the handler object; the next 1000 calls
  // must add none.
  ASSERT_EQ(VoltaLayerNorm(f), nullptr);
  EXPECT_GT(allocations - before, 0);  // the handler object
  before = allocations;
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(VoltaLayerNorm(f), nullptr);
  EXPECT_EQ(allocations - before, 0);
}

TEST(LayerNormHandlerObject, SixteenConcurrentFirstCallsBuildOneObject) {
  sim::SetDryRun(true);
  // What one first call allocates, and what a call on a further thread
  // allocates once the object exists (per-thread runtime state, if any).
  const long single = AllocationsInChild([] {
    Operands ops;
    CallFrame frame;
    ops.Fill(frame);
    XLA_FFI_CallFrame* f = frame.Frame();
    const long before = allocations;
    if (VoltaLayerNorm(f) != nullptr) return -1L;
    return allocations - before;
  });
  const long per_thread = AllocationsInChild([] {
    Operands ops;
    CallFrame frame;
    ops.Fill(frame);
    XLA_FFI_CallFrame* f = frame.Frame();
    if (VoltaLayerNorm(f) != nullptr) return -1L;
    long n = 0;
    std::thread([&] {
      const long before = allocations;
      if (VoltaLayerNorm(f) != nullptr) return;
      n = allocations - before;
    }).join();
    return n;
  });
  // A first call has to allocate at least the object itself; a child that failed returns -1 and
  // trips these checks.
  ASSERT_GE(single, 1);
  ASSERT_GE(per_thread, 0);

  constexpr int kThreads = 16;
  std::vector<Operands> ops(kThreads);
  std::vector<CallFrame> frames(kThreads);
  std::vector<XLA_FFI_CallFrame*> f(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    ops[i].Fill(frames[i]);
    f[i] = frames[i].Frame();
  }
  // kThreads + 1 participants: the main thread reads the allocation baseline after every thread
  // object exists, then releases all sixteen first calls at once.
  std::barrier start(kThreads + 1);
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      if (VoltaLayerNorm(f[i]) == nullptr) ++succeeded;
    });
  }
  const long before = allocations;
  start.arrive_and_wait();
  for (auto& t : threads) t.join();
  const long during = allocations - before;
  EXPECT_EQ(succeeded, kThreads);
  // Each of the sixteen calls launched exactly once.
  EXPECT_EQ(sim::Launches(), kThreads);
  // One construction, not sixteen.
  EXPECT_EQ(during, single + (kThreads - 1) * per_thread);
}

// A VoltaGdp call (refused here) comes first, and the layer norm's first call still allocates.
// Building the gdp side therefore does not construct the layer norm's handler object.
TEST(LayerNormHandlerObject, VoltaGdpFirstBuildsNothingForTheLayerNorm) {
  sim::SetDryRun(true);
  std::vector<__half> d(64);
  CallFrame gdp;
  gdp.Arg(XLA_FFI_DataType_F16, d.data(), {8, 8})
      .Arg(XLA_FFI_DataType_F16, d.data(), {8, 8})
      .Arg(XLA_FFI_DataType_F16, d.data(), {8})
      .Arg(XLA_FFI_DataType_F16, d.data(), {8, 8})
      .Arg(XLA_FFI_DataType_F16, d.data(), {8})
      .Arg(XLA_FFI_DataType_F16, d.data(), {8})
      .Ret(XLA_FFI_DataType_F16, d.data(), {8, 8});
  EXPECT_NE(gdp.Call(VoltaGdp).status, 0);

  Operands ops;
  CallFrame frame;
  ops.Fill(frame);
  XLA_FFI_CallFrame* f = frame.Frame();
  long before = allocations;
  ASSERT_EQ(VoltaLayerNorm(f), nullptr);
  EXPECT_GT(allocations - before, 0);  // its own handler object
  before = allocations;
  ASSERT_EQ(VoltaLayerNorm(f), nullptr);
  EXPECT_EQ(allocations - before, 0);
}

}  // namespace
}  // namespace volta::test
