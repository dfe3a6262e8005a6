// Host-side declarations of the layer-norm kernel: its kernel host function
// and the device stub that launches it.
#pragma once

#include <cuda_fp16.h>

#include "common/export.h"

VOLTA_EXPORT void volta_layer_norm_kernel(const __half* x, const float* gamma,
                                          const float* beta, __half* out,
                                          int M, int C, float eps);

VOLTA_EXPORT void __device_stub__Z23volta_layer_norm_kernelPK6__halfPKfS3_PS_iif(
    const __half* x, const float* gamma, const float* beta, __half* out, int M,
    int C, float eps);
