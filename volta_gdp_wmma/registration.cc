// Registers the library's device image and its kernel with the library's own
// runtime instance when the library is loaded.
#include "common/registration.h"
#include "volta_gdp_wmma/volta_gdp_wmma_kernel.h"

namespace {

const bool registered = [] {
  volta::RegisterImage({volta::KernelEntry<&volta_gdp_wmma_kernel<64, 64, 32>>(
      "_Z21volta_gdp_wmma_kernelILi64ELi64ELi32EEvPK6__halfS2_S2_S2_S2_S2_PS0_"
      "iii")});
  return true;
}();

}  // namespace
