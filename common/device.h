// What kernel sources include. On the GPU this is the toolkit's device
// headers; in the CPU-device build it is the CPU device, which gives the same
// built-ins (threadIdx, __syncthreads, __shfl_xor_sync, wmma fragments, the
// rounding intrinsics) on host fibers.
#pragma once

#if defined(__CUDACC_RTC__) || defined(__CUDA_ARCH__)
#include <cuda_fp16.h>
#include <mma.h>
// The block's dynamic shared memory, sized by the launch.
#define VOLTA_DYNAMIC_SHARED(name) \
  extern __shared__ __align__(128) unsigned char name[]
// A kernel's first statement; only the CPU device needs it (below).
#define VOLTA_KERNEL_HOST_ROLE(host_function, ...) \
  do {                                            \
  } while (0)
#else
#include <cuda_fp16.h>

#include "sim/device.h"
#define VOLTA_DYNAMIC_SHARED(name) VOLTA_SIM_DYNAMIC_SHARED(unsigned char, name)
// On the CPU device the kernel function is also its own kernel host function:
// called from a host thread it forwards to `host_function`, which pops the
// pushed configuration and launches the kernel; on a device fiber it runs
// the body.
#define VOLTA_KERNEL_HOST_ROLE(host_function, ...) \
  do {                                            \
    if (!::sim::OnDevice()) {                     \
      host_function(__VA_ARGS__);                 \
      return;                                     \
    }                                             \
  } while (0)
#endif
