// Loads a device-build library, calls one of its handlers with a valid frame,
// unloads it, and does it all a second time; then exits through the normal
// exit path. On the way it watches every exit handler that the library
// registers (this program's __cxa_atexit takes the library's calls) and
// reports, for unload_test.py to judge:
//
//   load <n>                      the library is mapped (n = 1, 2)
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
#include <link.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/device/frames.h"
#include "tests/ffi/call_frame.h"

namespace {

// The library being watched: its load address and the range of its mapping.
uintptr_t library_base = 0;
uintptr_t library_end = 0;

bool InLibrary(const void* p) {
  const auto a = reinterpret_cast<uintptr_t>(p);
  return library_base != 0 && a >= library_base && a < library_end;
}

struct Watched {
  void (*function)(void*);
  void* argument;
  uintptr_t offset;
};

void RunWatched(void* w) {
  const auto* watched = static_cast<Watched*>(w);
  std::printf("ran %#lx\n", static_cast<unsigned long>(watched->offset));
  std::fflush(stdout);
  watched->function(watched->argument);
}

// Sets library_base/library_end from the loaded object whose path is `path`.
void FindMapping(const char* path) {
  library_base = library_end = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* wanted) {
        if (info->dlpi_name == nullptr ||
            std::strcmp(info->dlpi_name, static_cast<const char*>(wanted)) != 0) {
          return 0;
        }
        library_base = info->dlpi_addr;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_LOAD) {
            library_end = std::max<uintptr_t>(
                library_end, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
          }
        }
        return 1;
      },
      const_cast<char*>(path));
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

// The range is known only once dlopen returns, so registrations made while
// the library's constructors run are kept until then.
std::vector<Watched*> pending;

void Report(Watched* w, void* dso) {
  w->offset = reinterpret_cast<uintptr_t>(w->function) - library_base;
  std::printf("registered %#lx %s\n", static_cast<unsigned long>(w->offset),
              InLibrary(dso) ? "own" : "foreign");
}

}  // namespace

// Every exit handler that the library registers (atexit included, which is
// __cxa_atexit with a DSO handle) comes here first: wrapped, so that its run
// is seen, and handed on with the same DSO handle.
extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* dso) {
  using Real = int (*)(void (*)(void*), void*, void*);
  static const Real real =
      reinterpret_cast<Real>(dlsym(RTLD_NEXT, "__cxa_atexit"));
  Dl_info info{};
  const bool from_library =
      dladdr(reinterpret_cast<void*>(function), &info) != 0 &&
      info.dli_fname != nullptr && std::strstr(info.dli_fname, "libvolta_");
  if (!from_library) return real(function, argument, dso);
  auto* w = new Watched{function, argument, 0};  // lives until exit
  if (library_base == 0) {
    pending.push_back(w);
    w->offset = reinterpret_cast<uintptr_t>(dso);  // the DSO handle, for now
  } else {
    Report(w, dso);
  }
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
    library_base = 0;
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      std::printf("error %s\n", dlerror());
      return 1;
    }
    FindMapping(path);
    std::printf("load %d\n", round);
    for (Watched* w : pending) {
      void* dso = reinterpret_cast<void*>(w->offset);
      Report(w, dso);
    }
    pending.clear();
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
