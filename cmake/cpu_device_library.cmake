# volta_library(<name> ARCH <70|75> HOST_SOURCES ... KERNEL_SOURCES ...)
# CPU-device flavour: the kernel sources are compiled as C++ against the CPU
# device; the library links its own static copy of the runtime stand-in and the
# process-wide driver stand-in.
function(volta_library name)
  cmake_parse_arguments(ARG "" "ARCH" "HOST_SOURCES;KERNEL_SOURCES" ${ARGN})
  set_source_files_properties(${ARG_KERNEL_SOURCES} PROPERTIES LANGUAGE CXX)
  add_library(${name} SHARED ${ARG_HOST_SOURCES} ${ARG_KERNEL_SOURCES})
  target_compile_definitions(${name} PRIVATE VOLTA_CPU_DEVICE VOLTA_IMAGE_ARCH=${ARG_ARCH})
  # No STB_GNU_UNIQUE symbols (g++ gives them to the static locals of inline
  # functions, std::to_string's digit table among them): glibc never unmaps a
  # library that brought one into the process, and the libraries must unload.
  target_compile_options(${name} PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden
    -fno-gnu-unique)
  target_include_directories(${name} SYSTEM PRIVATE ${VOLTA_CUDA_INCLUDE_DIRS} ${VOLTA_XLA_INCLUDE_DIR})
  target_link_libraries(${name} PRIVATE sim_runtime sim_driver)
  # Each library keeps its runtime stand-in to itself, as it keeps the real
  # static runtime in the device build, and exports what the device build
  # exports.
  set(exports ${CMAKE_CURRENT_SOURCE_DIR}/exports.map)
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${exports} -Wl,--exclude-libs,ALL -Wl,--no-undefined)
  set_target_properties(${name} PROPERTIES PREFIX "lib" LINK_DEPENDS ${exports})

  # What a test or benchmark compiles in to launch the kernels directly with
  # its own runtime stand-in: the kernels, their host functions and the image
  # registration.
  set(direct "")
  foreach(src ${ARG_KERNEL_SOURCES} ${ARG_HOST_SOURCES})
    if(src MATCHES "(\\.cu|_kernel_host\\.cc|registration\\.cc)$")
      list(APPEND direct ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
  endforeach()
  set_target_properties(${name} PROPERTIES VOLTA_DIRECT_SOURCES "${direct}" VOLTA_ARCH ${ARG_ARCH})
endfunction()
