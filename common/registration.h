// Registration of a library's device image with its own runtime instance, as
// nvcc's generated code does it: the image, every kernel under its mangled
// device name with no thread limit, the end of registration, and an atexit
// callback that unregisters the image. Include in exactly one file per library.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <initializer_list>

#include "common/cuda_entry_points.h"
#include "common/library_unload.h"

#if defined(VOLTA_CPU_DEVICE)
#include <vector>

#include "sim/image.h"
#endif

namespace volta {

struct KernelRecord {
  const void* host_function;
  const char* device_name;
#if defined(VOLTA_CPU_DEVICE)
  sim::Invoker invoke;
#endif
};

struct VarRecord {
  char* host_shadow;
  const char* device_name;
  size_t size;
};

// A kernel's record: its host function, its mangled device name and, on the
// CPU device, the invoker that runs its body.
template <auto Kernel>
constexpr KernelRecord KernelEntry(const char* device_name) {
#if defined(VOLTA_CPU_DEVICE)
  return {reinterpret_cast<const void*>(Kernel), device_name,
          &sim::Invoke<Kernel>};
#else
  return {reinterpret_cast<const void*>(Kernel), device_name};
#endif
}

namespace {

void** image_handle = nullptr;

void UnregisterImage() { __cudaUnregisterFatBinary(image_handle); }

#if defined(VOLTA_CPU_DEVICE)
void* ImageFor(std::initializer_list<KernelRecord> kernels) {
  static std::vector<sim::ImageKernel> code;
  static sim::Image image;
  for (const KernelRecord& k : kernels) code.push_back({k.device_name, k.invoke});
  image.arch = VOLTA_IMAGE_ARCH;
  image.kernels = code.data();
  image.count = code.size();
  return &image;
}
#else
extern "C" char VOLTA_IMAGE_SYMBOL[];  // the fat-binary wrapper the build embeds
void* ImageFor(std::initializer_list<KernelRecord>) { return VOLTA_IMAGE_SYMBOL; }
#endif

}  // namespace

inline void RegisterImage(std::initializer_list<KernelRecord> kernels,
                          std::initializer_list<VarRecord> vars = {}) {
  image_handle = __cudaRegisterFatBinary(ImageFor(kernels));
  for (const KernelRecord& k : kernels) {
    __cudaRegisterFunction(image_handle,
                           static_cast<const char*>(k.host_function),
                           const_cast<char*>(k.device_name), k.device_name, -1,
                           nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  for (const VarRecord& v : vars) {
    __cudaRegisterVar(image_handle, v.host_shadow,
                      const_cast<char*>(v.device_name), v.device_name, 0,
                      v.size, 0, 0);
  }
  __cudaRegisterFatBinaryEnd(image_handle);
  std::atexit(UnregisterImage);
}

}  // namespace volta
