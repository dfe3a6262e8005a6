// The runtime's entry points for launch configurations and image registration.
// nvcc declares these in the code it generates; host code written by hand has
// to declare them itself. Signatures are the runtime's own.
#pragma once

#include <cstddef>

#include <cuda_runtime.h>

extern "C" {
unsigned __cudaPushCallConfiguration(dim3 gridDim, dim3 blockDim,
                                     size_t sharedMem = 0,
                                     struct CUstream_st* stream = nullptr);
cudaError_t __cudaPopCallConfiguration(dim3* gridDim, dim3* blockDim,
                                       size_t* sharedMem, void* stream);

void** __cudaRegisterFatBinary(void* fatCubin);
void __cudaRegisterFatBinaryEnd(void** fatCubinHandle);
void __cudaUnregisterFatBinary(void** fatCubinHandle);
void __cudaRegisterFunction(void** fatCubinHandle, const char* hostFun,
                            char* deviceFun, const char* deviceName,
                            int thread_limit, uint3* tid, uint3* bid,
                            dim3* bDim, dim3* gDim, int* wSize);
void __cudaRegisterVar(void** fatCubinHandle, char* hostVar,
                       char* deviceAddress, const char* deviceName, int ext,
                       size_t size, int constant, int global);
}
