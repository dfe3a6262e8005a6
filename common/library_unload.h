// What gcc's crtbegin.o gives a shared library and the device build's
// toolchain (zig) does not. Include in exactly one file per library.
//
// - __dso_handle holding its own address: glibc's atexit passes its value as
//   the library's handle. Left to the linker, the symbol marks the image's
//   first byte, so the value would be the ELF header's bytes and the handlers
//   would belong to no library at all.
// - __cxa_finalize at unload, which runs the handlers registered with that
//   handle (the image unregistration, then the CUDA runtime's teardown, in
//   reverse order of registration) before dlclose unmaps their code.
//   Otherwise they would stay with the process and run at exit, from memory
//   that is gone.
#pragma once

#if !defined(VOLTA_CPU_DEVICE)

extern "C" {

__attribute__((visibility("hidden"))) void* __dso_handle = &__dso_handle;

void __cxa_finalize(void* dso);

}  // extern "C"

namespace volta {
namespace {

// Priority 101 places this after every other destructor of the library, as
// crtbegin's entry is.
__attribute__((destructor(101))) void FinalizeLibrary() {
  __cxa_finalize(&__dso_handle);
}

}  // namespace
}  // namespace volta

#endif
