// Device selection, device attributes and synchronisation.
#include "sim/driver_api.h"
#include "sim/runtime_state.h"

using namespace sim::runtime;

cudaError_t cudaGetDeviceCount(int* count) {
  // The count is still set to zero when startup fails, before the error is recorded and returned.
  if (cudaError_t e = Start()) {
    if (count != nullptr) *count = 0;
    return Fail(e);
  }
  // Checked after Start, so a startup failure takes precedence over a null pointer.
  if (count == nullptr) return Fail(cudaErrorInvalidValue);
  *count = sim::driver::DeviceCount();
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  if (cudaError_t e = Start()) return Fail(e);
  if (device == nullptr) return Fail(cudaErrorInvalidValue);
  *device = sim::driver::CurrentDevice();
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  if (cudaError_t e = Start()) return Fail(e);
  sim::DeviceConfig config;
  if (!sim::driver::GetDevice(device, &config)) {
    return Fail(cudaErrorInvalidDevice);
  }
  // Only reached once GetDevice accepts the ordinal.
  sim::SetCurrentDevice(device);
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr,
                                   int device) {
  if (cudaError_t e = Start()) return Fail(e);
  // Counted before any check, so queries naming a bad device or attribute are counted too.
  sim::driver::CountAttributeQuery(device, attr);
  sim::DeviceConfig config;
  if (!sim::driver::GetDevice(device, &config)) {
    return Fail(cudaErrorInvalidDevice);
  }
  int v;
  // A null `value` and an attribute that AttributeValue rejects both give cudaErrorInvalidValue;
  // `*value` is written only on success.
  if (value == nullptr || !sim::driver::AttributeValue(config, attr, &v)) {
    return Fail(cudaErrorInvalidValue);
  }
  *value = v;
  return cudaSuccess;
}

// Kernels run to completion at launch, so there is never work to wait for.
cudaError_t cudaDeviceSynchronize() {
  if (cudaError_t e = Start()) return Fail(e);
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  // The stream handle is not examined; any value succeeds once Start does.
  if (cudaError_t e = Start()) return Fail(e);
  return cudaSuccess;
}
