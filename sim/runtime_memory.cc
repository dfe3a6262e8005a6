// Device memory for tests. The CPU device's memory is host memory: an
// allocation is exactly its size so that AddressSanitizer sees overruns.
#include <cstdlib>
#include <cstring>

#include "sim/runtime_state.h"

using namespace sim::runtime;

// Blocks are aligned to 256 bytes; a size of zero yields a null pointer and success without
// allocating anything.
cudaError_t cudaMalloc(void** devPtr, size_t size) {
  if (cudaError_t e = Start()) return Fail(e);
  if (devPtr == nullptr) return Fail(cudaErrorInvalidValue);
  if (size == 0) {
    *devPtr = nullptr;
    return cudaSuccess;
  }
  void* p = nullptr;
  // posix_memalign reports failure through its return value and leaves `p` unset, so `*devPtr` is
  // written only on success.
  if (posix_memalign(&p, 256, size) != 0) {
    return Fail(cudaErrorMemoryAllocation);
  }
  *devPtr = p;
  return cudaSuccess;
}

cudaError_t cudaFree(void* devPtr) {
  if (cudaError_t e = Start()) return Fail(e);
  // std::free ignores null, so freeing null succeeds; any other pointer must have come from
  // cudaMalloc.
  std::free(devPtr);
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count,
                       cudaMemcpyKind kind) {
  if (cudaError_t e = Start()) return Fail(e);
  // A zero count succeeds even with null pointers.
  if (count == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr) return Fail(cudaErrorInvalidValue);
  // The copy kind is not consulted; memmove also tolerates overlapping ranges.
  std::memmove(dst, src, count);
  return cudaSuccess;
}

cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
  if (cudaError_t e = Start()) return Fail(e);
  if (count == 0) return cudaSuccess;
  if (devPtr == nullptr) return Fail(cudaErrorInvalidValue);
  // memset stores only the low byte of `value`.
  std::memset(devPtr, value, count);
  return cudaSuccess;
}
