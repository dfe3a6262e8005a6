// The CPU device's stand-in for a fat binary: the code of a library's kernels
// (one invoker per kernel, found by its mangled device name) and the compute
// capability its machine code was built for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

namespace sim {

inline constexpr uint32_t kImageMagic = 0x53494d31;  // "SIM1"

// Runs one thread of a kernel: unpacks the launch's argument array in
// parameter order and calls the kernel body.
using Invoker = void (*)(void** args);

struct ImageKernel {
  const char* device_name;
  Invoker invoke;
};

struct Image {
  uint32_t magic = kImageMagic;
  int arch = 0;  // 70 for sm_70 machine code, 75 for sm_75
  const ImageKernel* kernels = nullptr;
  size_t count = 0;
};

namespace detail {
template <typename... P, size_t... I>
void InvokeUnpacked(void (*kernel)(P...), void** args,
                    std::index_sequence<I...>) {
  kernel(*static_cast<std::remove_cv_t<std::remove_reference_t<P>>*>(
      args[I])...);
}
}  // namespace detail

template <auto Kernel>
void Invoke(void** args) {
  using Fn = decltype(Kernel);
  [&]<typename... P>(void (*)(P...)) {
    detail::InvokeUnpacked(Kernel, args, std::index_sequence_for<P...>{});
  }(static_cast<Fn>(nullptr));
}

}  // namespace sim
