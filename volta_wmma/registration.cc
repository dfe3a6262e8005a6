// Registers the library's device image and its twelve attention kernel
// instances with the library's own runtime instance when the library is
// loaded. The names are the instances' mangled device names (the host
// compiler's mangling of the same templates is identical).
#include "common/registration.h"
#include "volta_wmma/volta_wmma_kernel.h"

namespace {

const bool registered = [] {
  volta::RegisterImage({
      volta::KernelEntry<&volta_wmma_kernel<16, 32, 32>>(
          "_Z17volta_wmma_kernelILi16ELi32ELi32EEvPK6__halfS2_S2_S2_PKhPS0_iiiiif"),
      volta::KernelEntry<&volta_wmma_kernel<16, 64, 32>>(
          "_Z17volta_wmma_kernelILi16ELi64ELi32EEvPK6__halfS2_S2_S2_PKhPS0_iiiiif"),
      volta::KernelEntry<&volta_wmma_kernel<16, 64, 64>>(
          "_Z17volta_wmma_kernelILi16ELi64ELi64EEvPK6__halfS2_S2_S2_PKhPS0_iiiiif"),
      volta::KernelEntry<&volta_wmma_kernel<32, 32, 32>>(
          "_Z17volta_wmma_kernelILi32ELi32ELi32EEvPK6__halfS2_S2_S2_PKhPS0_iiiiif"),
      volta::KernelEntry<&volta_wmma_kernel<32, 32, 64>>(
          "_Z17volta_wmma_kernelILi32ELi32ELi64EEvPK6__halfS2_S2_S2_PKhPS0_iiiiif"),
      volta::KernelEntry<&volta_wmma_kernel<32, 64, 32>>(
          "_Z17volta_wmma_kernelILi32ELi64ELi32EEvPK6__halfS2_S2_S2_PKhPS0_iiiiif"),
      volta::KernelEntry<&volta_wmma_kernel<32, 64, 64>>(
          "_Z17volta_wmma_kernelILi32ELi64ELi64EEvPK6__halfS2_S2_S2_PKhPS0_iiiiif"),
      volta::KernelEntry<&volta_wmma_kernel<32, 128, 32>>(
          "_Z17volta_wmma_kernelILi32ELi128ELi32EEvPK6__halfS2_S2_S2_PKhPS0_iiiiif"),
      volta::KernelEntry<&volta_wmma_kernel<32, 128, 64>>(
          "_Z17volta_wmma_kernelILi32ELi128ELi64EEvPK6__halfS2_S2_S2_PKhPS0_iiiiif"),
      volta::KernelEntry<&volta_wmma_kernel<64, 32, 32>>(
          "_Z17volta_wmma_kernelILi64ELi32ELi32EEvPK6__halfS2_S2_S2_PKhPS0_iiiiif"),
      volta::KernelEntry<&volta_wmma_kernel<64, 64, 32>>(
          "_Z17volta_wmma_kernelILi64ELi64ELi32EEvPK6__halfS2_S2_S2_PKhPS0_iiiiif"),
      volta::KernelEntry<&volta_wmma_kernel<64, 64, 64>>(
          "_Z17volta_wmma_kernelILi64ELi64ELi64EEvPK6__halfS2_S2_S2_PKhPS0_iiiiif"),
  });
  return true;
}();

}  // namespace
