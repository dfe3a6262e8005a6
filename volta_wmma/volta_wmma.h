// VoltaWmma: attention forward pass with a streaming softmax over half
// precision q, k, v [N, H, S|Sk, D], an additive bias [H, S, Sk] and a byte
// mask [N, Sk]; the attributes block_q and block_k pick the compiled tile
// sizes.
#pragma once

#include <cstdint>

#include <cuda_runtime.h>

#include "common/export.h"
#include "common/ffi.h"

VOLTA_EXPORT volta::ffi::Error VoltaWmmaImpl(
    cudaStream_t stream, int device_ordinal,
    volta::ffi::Buffer<volta::ffi::F16> q,
    volta::ffi::Buffer<volta::ffi::F16> k,
    volta::ffi::Buffer<volta::ffi::F16> v,
    volta::ffi::Buffer<volta::ffi::F16> bias,
    volta::ffi::Buffer<volta::ffi::U8> mask,
    volta::ffi::ResultBuffer<volta::ffi::F16> out, float scale,
    int64_t block_q, int64_t block_k);

extern "C" VOLTA_EXPORT XLA_FFI_Error* VoltaWmma(XLA_FFI_CallFrame* frame);
