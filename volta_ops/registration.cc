// Registers the library's device image and its kernels with the library's
// own runtime instance when the library is loaded.
#include "common/registration.h"
#include "volta_ops/layer_norm_kernel.h"

namespace {

const bool registered = [] {
  volta::RegisterImage({volta::KernelEntry<&volta_layer_norm_kernel>(
      "_Z23volta_layer_norm_kernelPK6__halfPKfS3_PS_iif")});
  return true;
}();

}  // namespace
