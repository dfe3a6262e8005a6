// VoltaGdpWmma: out[m, n] = (x·w1 + b1)[m, n] · row_scale[m] ·
// sigmoid((x·w2 + b2)[m, n]) on the tensor cores, for half-precision
// x [M, K], w1 and w2 [K, N], b1 and b2 [N], row_scale [M] and out [M, N].
#pragma once

#include <cuda_runtime.h>

#include "common/export.h"
#include "common/ffi.h"

VOLTA_EXPORT volta::ffi::Error GdpWmmaImpl(
    cudaStream_t stream, volta::ffi::Buffer<volta::ffi::F16> x,
    volta::ffi::Buffer<volta::ffi::F16> w1,
    volta::ffi::Buffer<volta::ffi::F16> b1,
    volta::ffi::Buffer<volta::ffi::F16> w2,
    volta::ffi::Buffer<volta::ffi::F16> b2,
    volta::ffi::Buffer<volta::ffi::F16> row_scale,
    volta::ffi::ResultBuffer<volta::ffi::F16> out);

extern "C" VOLTA_EXPORT XLA_FFI_Error* VoltaGdpWmma(XLA_FFI_CallFrame* frame);
