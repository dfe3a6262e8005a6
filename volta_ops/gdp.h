// VoltaGdp: the GDP operator's entry for compute capability 7.5 and newer.
// It checks x, the device and N; the library holds no kernel for it, so a
// call that passes the checks ends in a launch attempt that names none.
#pragma once

#include <cuda_runtime.h>

#include "common/export.h"
#include "common/ffi.h"

VOLTA_EXPORT volta::ffi::Error GdpImpl(
    cudaStream_t stream, int device_ordinal,
    volta::ffi::Buffer<volta::ffi::F16> x,
    volta::ffi::Buffer<volta::ffi::F16> w1,
    volta::ffi::Buffer<volta::ffi::F16> b1,
    volta::ffi::Buffer<volta::ffi::F16> w2,
    volta::ffi::Buffer<volta::ffi::F16> b2,
    volta::ffi::Buffer<volta::ffi::F16> row_scale,
    volta::ffi::ResultBuffer<volta::ffi::F16> out);

extern "C" VOLTA_EXPORT XLA_FFI_Error* VoltaGdp(XLA_FFI_CallFrame* frame);
