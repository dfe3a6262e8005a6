#include "volta_wmma/launch.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/launch.h"
#include "volta_wmma/tile_layout.h"
#include "volta_wmma/volta_wmma_kernel.h"

namespace volta::wmma {
namespace {

constexpr int kTableDevices = 16;
// Beyond this a kernel has to opt in to its dynamic shared memory.
constexpr int kDefaultSharedLimit = 48 * 1024;
constexpr char kLaunchPrefix[] = "volta_wmma launch: ";

// Per device: the opt-in limit in bytes (0: not obtained yet), and the
// kernel whose dynamic shared-memory maximum this library raised last.
// Each entry is one atomic word. A raise entry is published (release) only
// after its cudaFuncSetAttribute has returned, under that device's mutex, so
// a caller that reads its own kernel there (acquire) launches after the
// raise, whichever thread made it.
std::atomic<int> max_smem_optin_cache[kTableDevices];
std::atomic<const void*> smem_attr_kernel_cache[kTableDevices];
std::mutex raise_mutex[kTableDevices];

// Only reached after the budget check, which fails for every ordinal without
// an entry (their limit is 0).
void RaiseSharedLimit(int device_ordinal, const void* kernel, int bytes) {
  std::atomic<const void*>& entry = smem_attr_kernel_cache[device_ordinal];
  if (entry.load(std::memory_order_acquire) == kernel) return;
  std::lock_guard lock(raise_mutex[device_ordinal]);
  if (entry.load(std::memory_order_relaxed) == kernel) return;
  // Its status is left for the last-error read after the launch; a failed
  // raise is not repeated while the entry names this kernel.
  (void)cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize,
                             bytes);
  entry.store(kernel, std::memory_order_release);
}

// Out of line: the success path builds no string.
[[gnu::noinline, gnu::cold]] ffi::Error Shortfall(int bytes, int allowed) {
  return ffi::Error::InvalidArgument(
      "volta_wmma: needs " + std::to_string(static_cast<uint64_t>(bytes) / 1024) +
      " KB shared, device allows " + std::to_string(allowed / 1024) + " KB");
}

}  // namespace

int MaxSmemOptin(int device_ordinal) {
  if (static_cast<unsigned>(device_ordinal) >= kTableDevices) return 0;
  std::atomic<int>& entry = max_smem_optin_cache[device_ordinal];
  const int cached = entry.load(std::memory_order_relaxed);
  if (cached != 0) return cached;
  int limit = 0;
  if (cudaDeviceGetAttribute(&limit, cudaDevAttrMaxSharedMemoryPerBlockOptin,
                             device_ordinal) != cudaSuccess) {
    // Not left pending, where this thread's next launch check would report
    // it as its own failure; the next call for the device queries again.
    (void)cudaGetLastError();
    return 0;
  }
  // Two first callers may both query; they store the same value.
  if (limit != 0) entry.store(limit, std::memory_order_relaxed);
  return limit;
}

template <int D, int BQ, int BK>
ffi::Error LaunchVoltaWmma(cudaStream_t stream, int device_ordinal,
                           const __half* q, const __half* k, const __half* v,
                           const __half* bias, const unsigned char* mask,
                           __half* out, int n, int h, int s, int sk, int dr,
                           float scale) {
  using L = Layout<D, BQ, BK>;
  constexpr int kBytes = L::kBytes;
  constexpr auto kernel = &volta_wmma_kernel<D, BQ, BK>;

  const int allowed = MaxSmemOptin(device_ordinal);
  if (allowed < kBytes) return Shortfall(kBytes, allowed);
  if constexpr (kBytes > kDefaultSharedLimit) {
    RaiseSharedLimit(device_ordinal, reinterpret_cast<const void*>(kernel),
                     kBytes);
  }
  PushAndLaunch(kernel, dim3(BlocksFor(s, BQ), h, n), dim3(L::kThreads),
                kBytes, stream, q, k, v, bias, mask, out, n, h, s, sk, dr,
                scale);
  return LaunchOutcome(kLaunchPrefix);
}

#define VOLTA_WMMA_LAUNCH_INSTANCE(D, BQ, BK)                              \
  template ffi::Error LaunchVoltaWmma<D, BQ, BK>(                          \
      cudaStream_t, int, const __half*, const __half*, const __half*,      \
      const __half*, const unsigned char*, __half*, int, int, int, int, int, \
      float);
VOLTA_WMMA_INSTANCES(VOLTA_WMMA_LAUNCH_INSTANCE)
#undef VOLTA_WMMA_LAUNCH_INSTANCE

}  // namespace volta::wmma
