# Host compiler of the device build: zig's clang with its own C++ library
# (linked statically), against glibc 2.27's symbol versions, so that the
# libraries load wherever jaxlib loads and need no C++ runtime from the host.
# scripts/setup.sh writes the wrappers (-target x86_64-linux-gnu.2.27).
get_filename_component(_volta_zig_bin ${CMAKE_CURRENT_LIST_DIR}/../.deps/bin ABSOLUTE)
set(CMAKE_C_COMPILER ${_volta_zig_bin}/zig-cc)
set(CMAKE_CXX_COMPILER ${_volta_zig_bin}/zig-c++)
set(CMAKE_ASM_COMPILER ${_volta_zig_bin}/zig-cc)
set(CMAKE_AR ${_volta_zig_bin}/zig-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_volta_zig_bin}/zig-ranlib CACHE FILEPATH "")
