// The layer-norm kernel's host side: the device stub that pops the pushed
// configuration and launches, and, on the GPU build, the kernel host function
// forwarding to it (on the CPU device the kernel function plays that role).
#include "common/launch.h"
#include "volta_ops/layer_norm_kernel.h"

void __device_stub__Z23volta_layer_norm_kernelPK6__halfPKfS3_PS_iif(
    const __half* x, const float* gamma, const float* beta, __half* out, int M,
    int C, float eps) {
  volta::LaunchFromHost(&volta_layer_norm_kernel, x, gamma, beta, out, M, C,
                        eps);
}

#if !defined(VOLTA_CPU_DEVICE)
void volta_layer_norm_kernel(const __half* x, const float* gamma,
                             const float* beta, __half* out, int M, int C,
                             float eps) {
  __device_stub__Z23volta_layer_norm_kernelPK6__halfPKfS3_PS_iif(
      x, gamma, beta, out, M, C, eps);
}
#endif
