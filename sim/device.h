// What a kernel source sees when g++ compiles it for the CPU device: the CUDA
// qualifiers, built-in variables, barriers, warp shuffles and votes, dynamic
// shared memory, the rounding intrinsics and device math, and warp matrix
// fragments, behaving as the hardware does (see sim/executor.h for the
// scheduling and the faults).
#pragma once

#include <math.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

// The toolkit's declarations come first, so that the definitions below
// cannot disturb them.
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include "sim/device_api.h"
#include "sim/device_math.h"
#include "sim/executor.h"
#include "sim/wmma.h"

// host_defines.h leaves every qualifier empty for g++. Kernels are the
// libraries' exported kernel host functions too.
#undef __global__
#define __global__ __attribute__((visibility("default")))
#ifndef __launch_bounds__
#define __launch_bounds__(...)
#endif
// Static shared memory: one instance per host thread, and a host thread runs
// one block at a time, so each running block has its own. Like the hardware's
// it is not cleared between blocks.
#undef __shared__
#define __shared__ static thread_local

inline constexpr int warpSize = 32;

namespace sim {

// The running block's dynamic shared memory (exactly the launch's size).
inline void* DynamicShared() { return detail::DynamicShared(); }

namespace detail {

template <typename T>
inline T Shuffle(unsigned mask, T var, int mode, int source, int width,
                 const char* name) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8,
                "a shuffle moves a value of at most 64 bits");
  LaneSlot slot;
  std::memcpy(&slot.value, &var, sizeof(T));
  slot.source = source;
  slot.width = width;
  WarpCollective({WarpOp::kShuffle, mode, mask, name}, slot);
  T out = var;
  std::memcpy(static_cast<void*>(&out), &slot.value, sizeof(T));
  return out;
}

inline uint64_t Vote(unsigned mask, int predicate, int mode, const char* name) {
  LaneSlot slot;
  slot.value = predicate != 0;
  WarpCollective({WarpOp::kVote, mode, mask, name}, slot);
  return slot.value;
}

}  // namespace detail
}  // namespace sim

// extern __shared__ T name[] on the GPU.
#define VOLTA_SIM_DYNAMIC_SHARED(type, name) \
  type* name = reinterpret_cast<type*>(::sim::DynamicShared())

// Synchronisation. All __syncthreads calls are one barrier, as bar.sync 0 is.
inline void __syncthreads() { ::sim::detail::SyncThreads(); }

inline void __syncwarp(unsigned mask = 0xffffffffu) {
  ::sim::detail::LaneSlot slot;
  ::sim::detail::WarpCollective(
      {::sim::detail::WarpOp::kSyncWarp, 0, mask, "__syncwarp"}, slot);
}

template <typename T>
inline T __shfl_sync(unsigned mask, T var, int src_lane, int width = 32) {
  return ::sim::detail::Shuffle(mask, var, ::sim::detail::kShflIdx, src_lane,
                                width, "__shfl_sync");
}

template <typename T>
inline T __shfl_up_sync(unsigned mask, T var, unsigned delta, int width = 32) {
  return ::sim::detail::Shuffle(mask, var, ::sim::detail::kShflUp,
                                static_cast<int>(delta), width,
                                "__shfl_up_sync");
}

template <typename T>
inline T __shfl_down_sync(unsigned mask, T var, unsigned delta,
                          int width = 32) {
  return ::sim::detail::Shuffle(mask, var, ::sim::detail::kShflDown,
                                static_cast<int>(delta), width,
                                "__shfl_down_sync");
}

template <typename T>
inline T __shfl_xor_sync(unsigned mask, T var, int lane_mask, int width = 32) {
  return ::sim::detail::Shuffle(mask, var, ::sim::detail::kShflXor, lane_mask,
                                width, "__shfl_xor_sync");
}

inline unsigned __ballot_sync(unsigned mask, int predicate) {
  return static_cast<unsigned>(::sim::detail::Vote(
      mask, predicate, ::sim::detail::kVoteBallot, "__ballot_sync"));
}

inline int __all_sync(unsigned mask, int predicate) {
  return static_cast<int>(::sim::detail::Vote(
      mask, predicate, ::sim::detail::kVoteAll, "__all_sync"));
}

inline int __any_sync(unsigned mask, int predicate) {
  return static_cast<int>(::sim::detail::Vote(
      mask, predicate, ::sim::detail::kVoteAny, "__any_sync"));
}

template <typename T>
inline T __ldg(const T* p) {
  return *p;
}

// Single-precision arithmetic, each operation rounded to nearest even with
// subnormals kept (the executor sets the host's default floating-point
// environment; the build does not contract).
inline float __fadd_rn(float a, float b) { return a + b; }
inline float __fsub_rn(float a, float b) { return a - b; }
inline float __fmul_rn(float a, float b) { return a * b; }
inline float __fmaf_rn(float a, float b, float c) { return std::fma(a, b, c); }
inline float __fdiv_rn(float a, float b) { return a / b; }
inline float __frcp_rn(float a) { return 1.0f / a; }
inline float __fsqrt_rn(float a) { return std::sqrt(a); }
inline float __int2float_rn(int i) { return static_cast<float>(i); }
inline float __uint2float_rn(unsigned i) { return static_cast<float>(i); }

// fmaxf and fminf are the C library's: IEEE maxNum/minNum, a NaN operand
// yields the other one, as on the device.
inline float rsqrtf(float x) { return ::sim::DeviceRsqrt(x); }
// exp2f is the C library's name, so the device's version replaces it by
// macro; <math.h> has been read above.
#define exp2f(x) (::sim::DeviceExp2(x))
