// VoltaLayerNorm: out[r, c] = (x[r, c] - mean_r) * rstd_r * gamma[c] + beta[c]
// for a half-precision x [M, C] and single-precision gamma and beta [C].
#pragma once

#include <cuda_runtime.h>

#include "common/export.h"
#include "common/ffi.h"

VOLTA_EXPORT volta::ffi::Error LayerNormImpl(
    cudaStream_t stream, volta::ffi::Buffer<volta::ffi::F16> x,
    volta::ffi::Buffer<volta::ffi::F32> gamma,
    volta::ffi::Buffer<volta::ffi::F32> beta,
    volta::ffi::ResultBuffer<volta::ffi::F16> out, float eps);

extern "C" VOLTA_EXPORT XLA_FFI_Error* VoltaLayerNorm(XLA_FFI_CallFrame* frame);
