# volta_library(<name> ARCH <70|75> HOST_SOURCES ... KERNEL_SOURCES ...)
# Device flavour: the kernel sources go through NVRTC, ptxas and nvFatbin from
# the pinned CUDA 12.9 wheels (scripts/build_device_image.py) into one sm_<ARCH>
# image per library, embedded by cmake/device_image.S.in; the host sources are
# compiled by zig's clang for glibc 2.27 (cmake/zig_toolchain.cmake) and linked
# with the static CUDA runtime, which stays private to the library.
#
# All kernel sources of a library form one device translation unit (it
# #includes them), so the library's image is one whole-program cubin and no
# device linker is needed. Kernel sources must therefore not clash in their
# internal names.
set(VOLTA_DEVICE_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})
get_filename_component(VOLTA_REPO_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

function(volta_library name)
  cmake_parse_arguments(ARG "" "ARCH" "HOST_SOURCES;KERNEL_SOURCES" ${ARGN})
  if(NOT ARG_ARCH MATCHES "^7[05]$")
    message(FATAL_ERROR "volta_library(${name}): ARCH must be 70 or 75")
  endif()
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.device)
  set(fatbin ${work}/${name}.fatbin)
  set(report ${CMAKE_BINARY_DIR}/${name}.ptxas.txt)

  set(unit "")
  set(kernels "")
  foreach(src IN LISTS ARG_KERNEL_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    string(APPEND unit "#include \"${abs}\"\n")
    list(APPEND kernels ${abs})
  endforeach()
  file(CONFIGURE OUTPUT ${work}/${name}.cu CONTENT "${unit}")

  set(cuda_includes "")
  foreach(dir IN LISTS VOLTA_CUDA_INCLUDE_DIRS)
    list(APPEND cuda_includes --cuda-include ${dir})
  endforeach()
  add_custom_command(
    OUTPUT ${fatbin} ${report}
    COMMAND ${VOLTA_PYTHON} ${VOLTA_REPO_ROOT}/scripts/build_device_image.py
            --name ${name} --arch ${ARG_ARCH} --source ${work}/${name}.cu
            --include ${VOLTA_REPO_ROOT} ${cuda_includes}
            --define VOLTA_IMAGE_ARCH=${ARG_ARCH}
            --nvrtc ${VOLTA_NVRTC_LIB} --ptxas ${VOLTA_PTXAS}
            --nvfatbin ${VOLTA_NVFATBIN_LIB} --cxx ${CMAKE_CXX_COMPILER}
            --work-dir ${work} --fatbin ${fatbin} --report ${report}
            --depfile ${work}/${name}.d
    DEPENDS ${VOLTA_REPO_ROOT}/scripts/build_device_image.py ${work}/${name}.cu ${kernels}
    DEPFILE ${work}/${name}.d
    COMMENT "Device image of ${name} for sm_${ARG_ARCH}"
    VERBATIM)

  set(VOLTA_IMAGE_NAME ${name})
  set(VOLTA_IMAGE_FATBIN ${fatbin})
  set(VOLTA_IMAGE_SYMBOL ${name}_fatbin_wrapper)
  configure_file(${VOLTA_DEVICE_CMAKE_DIR}/device_image.S.in ${work}/${name}_image.S @ONLY)
  set_source_files_properties(${work}/${name}_image.S PROPERTIES
    LANGUAGE ASM OBJECT_DEPENDS ${fatbin})

  add_library(${name} SHARED ${ARG_HOST_SOURCES} ${work}/${name}_image.S ${fatbin})
  target_compile_definitions(${name} PRIVATE
    VOLTA_IMAGE_ARCH=${ARG_ARCH} VOLTA_IMAGE_SYMBOL=${VOLTA_IMAGE_SYMBOL})
  target_compile_options(${name} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fvisibility=hidden -fvisibility-inlines-hidden>)
  target_include_directories(${name} SYSTEM PRIVATE
    ${VOLTA_CUDA_INCLUDE_DIRS} ${VOLTA_XLA_INCLUDE_DIR})
  target_link_libraries(${name} PRIVATE ${VOLTA_CUDART_STATIC} dl pthread rt)
  # The static runtime and the C++ library stay inside the library: one
  # runtime instance per library, and nothing exported but what the
  # library's exports.map names.
  set(exports ${CMAKE_CURRENT_SOURCE_DIR}/exports.map)
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${exports} -Wl,--no-undefined)
  set_target_properties(${name} PROPERTIES PREFIX "lib" LINK_DEPENDS ${exports})
endfunction()
