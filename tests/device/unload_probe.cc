// Loads a device-build library, calls one of its handlers with a valid frame,
// unloads it, and does it all a second time; then exits through the normal
// exit path. On the way it watches every exit handler that the library
// registers (this program's __cxa_atexit takes the library's calls) and
// reports, for unload_test.py to judge:
//
//   load <n>                      round n (1, 2) begins with dlopen
//   call <status> <message>       what the handler returned
//   registered <offset> <own|foreign>
//                                 an exit handler whose code is in the library
//                                 (offset from its base), registered with the
//                                 library's own DSO handle or with another
//   ran <offset>                  that handler ran
//   unloaded <yes|no>             whether dlclose unmapped the library
//
//   unload_probe LIBRARY HANDLER {layer_norm|gdp|wmma}
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/device/frames.h"
#include "tests/ffi/call_frame.h"

namespace {

struct Watched {
  void (*function)(void*);
  void* argument;
  uintptr_t offset;  // of `function` from the library's base
};

void RunWatched(void* w) {
  const auto* watched = static_cast<Watched*>(w);
  std::printf("ran %#lx\n", static_cast<unsigned long>(watched->offset));
  std::fflush(stdout);
  watched->function(watched->argument);
}

bool Mapped(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

volta::test::FillFrame FrameFor(const std::string& kind) {
  if (kind == "layer_norm") return volta::test::LayerNormFrame;
  if (kind == "gdp") return volta::test::GdpFrame;
  if (kind == "wmma") return volta::test::WmmaFrame;
  return nullptr;
}

}  // namespace

// Every exit handler that the library registers (atexit included, which is
// __cxa_atexit with a DSO handle) comes here first: wrapped, so that its run
// is seen, and handed on with the same DSO handle. dladdr knows the library
// from the moment it is mapped, its constructors included.
extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* dso) {
  using Real = int (*)(void (*)(void*), void*, void*);
  static const Real real =
      reinterpret_cast<Real>(dlsym(RTLD_NEXT, "__cxa_atexit"));
  Dl_info code{};
  if (dladdr(reinterpret_cast<void*>(function), &code) == 0 ||
      code.dli_fname == nullptr || !std::strstr(code.dli_fname, "libvolta_")) {
    return real(function, argument, dso);
  }
  Dl_info handle{};
  const bool own = dladdr(dso, &handle) != 0 && handle.dli_fbase == code.dli_fbase;
  auto* w = new Watched{function, argument,  // lives until exit
                        reinterpret_cast<uintptr_t>(function) -
                            reinterpret_cast<uintptr_t>(code.dli_fbase)};
  std::printf("registered %#lx %s\n", static_cast<unsigned long>(w->offset),
              own ? "own" : "foreign");
  return real(&RunWatched, w, dso);
}

int main(int argc, char** argv) {
  if (argc != 4 || FrameFor(argv[3]) == nullptr) {
    std::fprintf(stderr, "usage: %s LIBRARY HANDLER {layer_norm|gdp|wmma}\n",
                 argv[0]);
    return 2;
  }
  const char* path = argv[1];
  for (int round = 1; round <= 2; ++round) {
    std::printf("load %d\n", round);
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      std::printf("error %s\n", dlerror());
      return 1;
    }
    auto* handler = reinterpret_cast<XLA_FFI_Handler*>(dlsym(library, argv[2]));
    if (handler == nullptr) {
      std::printf("error no %s\n", argv[2]);
      return 1;
    }
    std::vector<float> storage;
    volta::test::CallFrame frame;
    FrameFor(argv[3])(frame, storage);
    const volta::test::Outcome o = frame.Call(handler);
    std::printf("call %d %s\n", o.status, o.message.c_str());
    std::fflush(stdout);
    dlclose(library);
    std::printf("unloaded %s\n", Mapped(path) ? "no" : "yes");
    std::fflush(stdout);
  }
  std::exit(0);
}
