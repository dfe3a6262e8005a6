#!/usr/bin/env python3
"""Builds one library's device image from its kernel translation unit.

The CUDA 12.9 wheels carry no nvcc driver, so the device half of nvcc's
pipeline is assembled from the pieces they do carry:

  NVRTC (compute_XX PTX) -> ptxas (sm_XX cubin, -v) -> nvFatbin (ELF only)

The kernel translation unit is device-only code (NVRTC takes no host
functions). The ptxas resource report of every function is written to
--report; any spill fails the build. A Makefile-style depfile for the
build tool comes from the host compiler's preprocessor, since NVRTC has no
dependency output.
"""

import argparse
import ctypes
import pathlib
import re
import subprocess
import sys

# nvcc's defaults, spelled out because NVRTC's differ in places.
FP_OPTIONS = ["-ftz=false", "-prec-div=true", "-prec-sqrt=true", "-fmad=true"]
CXX_STANDARD = "c++20"


class BuildError(Exception):
  pass


def nvrtc_compile(nvrtc_path, source, arch, include_dirs, defines):
  """Returns the PTX of `source` for compute_<arch>."""
  lib = ctypes.CDLL(nvrtc_path)
  lib.nvrtcGetErrorString.restype = ctypes.c_char_p

  def check(result, what):
    if result != 0:
      raise BuildError(f"{what}: {lib.nvrtcGetErrorString(result).decode()}")

  prog = ctypes.c_void_p()
  check(lib.nvrtcCreateProgram(ctypes.byref(prog), source.read_bytes(),
                               str(source).encode(), 0, None, None),
        "nvrtcCreateProgram")
  try:
    options = [f"--gpu-architecture=compute_{arch}", f"-std={CXX_STANDARD}",
               *FP_OPTIONS, *(f"-I{d}" for d in include_dirs),
               *(f"-D{d}" for d in defines)]
    encoded = [o.encode() for o in options]
    result = lib.nvrtcCompileProgram(
        prog, len(encoded), (ctypes.c_char_p * len(encoded))(*encoded))
    size = ctypes.c_size_t()
    lib.nvrtcGetProgramLogSize(prog, ctypes.byref(size))
    log = ctypes.create_string_buffer(size.value)
    lib.nvrtcGetProgramLog(prog, log)
    # compute_70 draws a deprecation note on every compile; keep the rest.
    for line in log.value.decode(errors="replace").splitlines():
      if line.strip() and "are deprecated" not in line:
        print(line, file=sys.stderr)
    check(result, f"NVRTC compile of {source}")
    lib.nvrtcGetPTXSize(prog, ctypes.byref(size))
    ptx = ctypes.create_string_buffer(size.value)
    check(lib.nvrtcGetPTX(prog, ptx), "nvrtcGetPTX")
    return ptx.value
  finally:
    lib.nvrtcDestroyProgram(ctypes.byref(prog))


def run_ptxas(ptxas, arch, ptx_path, cubin_path):
  """Assembles the PTX to an sm_<arch> cubin; returns ptxas's -v report."""
  done = subprocess.run(
      [ptxas, f"-arch=sm_{arch}", "-v", "-o", str(cubin_path), str(ptx_path)],
      capture_output=True, text=True)
  if done.returncode != 0:
    raise BuildError(f"ptxas failed:\n{done.stdout}{done.stderr}")
  return done.stdout + done.stderr


def parse_ptxas_report(log):
  """Per function: registers, spills, static shared memory and stack.

  Kernels get a register count and shared memory from their "Used" line;
  device functions that were not inlined report only stack and spills.
  """
  functions = {}
  entry = None
  props_for = None
  for line in log.splitlines():
    if m := re.search(r"Compiling entry function '([^']+)'", line):
      entry = m[1]
      functions.setdefault(entry, {})["kind"] = "kernel"
    elif m := re.search(r"Function properties for (\S+)", line):
      props_for = m[1]
      functions.setdefault(props_for, {"kind": "function"})
    elif m := re.search(r"(\d+) bytes stack frame, (\d+) bytes spill stores, "
                        r"(\d+) bytes spill loads", line):
      functions[props_for].update(stack=int(m[1]), spill_stores=int(m[2]),
                                  spill_loads=int(m[3]))
    elif m := re.search(r"Used (\d+) registers", line):
      smem = re.search(r"(\d+) bytes smem", line)
      functions[entry].update(registers=int(m[1]),
                              smem=int(smem[1]) if smem else 0)
  return functions


def format_report(name, arch, functions):
  columns = ["registers", "spill_stores", "spill_loads", "smem", "stack"]
  lines = [f"# {name}: ptxas 12.9 resource usage for sm_{arch}",
           "# kind      " + "  ".join(f"{c:>12}" for c in columns) +
           "  function"]
  for fn, info in sorted(functions.items()):
    cells = "  ".join(f"{info.get(c, '-'):>12}" for c in columns)
    lines.append(f"{info['kind']:<10}  {cells}  {fn}")
  return "\n".join(lines) + "\n"


def make_fatbin(nvfatbin_path, cubin, arch, identifier):
  """A fat binary holding the one sm_<arch> ELF and no PTX.

  Uncompressed, so that the embedded cubin stays readable by our tools.
  """
  lib = ctypes.CDLL(nvfatbin_path)
  lib.nvFatbinGetErrorString.restype = ctypes.c_char_p

  def check(result, what):
    if result != 0:
      raise BuildError(f"{what}: {lib.nvFatbinGetErrorString(result).decode()}")

  options = [b"-64", b"-cuda", b"-host=linux", b"-compress=false"]
  handle = ctypes.c_void_p()
  check(lib.nvFatbinCreate(ctypes.byref(handle),
                           (ctypes.c_char_p * len(options))(*options),
                           ctypes.c_size_t(len(options))), "nvFatbinCreate")
  try:
    check(lib.nvFatbinAddCubin(handle, cubin, ctypes.c_size_t(len(cubin)),
                               str(arch).encode(), identifier.encode()),
          "nvFatbinAddCubin")
    size = ctypes.c_size_t()
    check(lib.nvFatbinSize(handle, ctypes.byref(size)), "nvFatbinSize")
    data = ctypes.create_string_buffer(size.value)
    check(lib.nvFatbinGet(handle, data), "nvFatbinGet")
    return data.raw
  finally:
    lib.nvFatbinDestroy(ctypes.byref(handle))


def write_depfile(cxx, source, arch, include_dirs, system_dirs, target,
                  depfile):
  """The project headers the kernel translation unit reads, as NVRTC sees it."""
  subprocess.run(
      [cxx, "-x", "c++", f"-std={CXX_STANDARD}", "-MM", "-MT", str(target),
       "-MF", str(depfile), "-D__CUDACC__", "-D__CUDACC_RTC__",
       f"-D__CUDA_ARCH__={arch}0", *(f"-I{d}" for d in include_dirs),
       *(f"-isystem{d}" for d in system_dirs), str(source)],
      check=True)


def main():
  parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
  parser.add_argument("--name", required=True)
  parser.add_argument("--arch", required=True, choices=["70", "75"])
  parser.add_argument("--source", required=True, type=pathlib.Path)
  parser.add_argument("--include", action="append", default=[],
                      help="project include directory")
  parser.add_argument("--cuda-include", action="append", default=[],
                      help="CUDA toolkit include directory")
  parser.add_argument("--define", action="append", default=[])
  parser.add_argument("--nvrtc", required=True)
  parser.add_argument("--ptxas", required=True)
  parser.add_argument("--nvfatbin", required=True)
  parser.add_argument("--cxx", required=True,
                      help="host compiler, used only to list dependencies")
  parser.add_argument("--work-dir", required=True, type=pathlib.Path)
  parser.add_argument("--fatbin", required=True, type=pathlib.Path)
  parser.add_argument("--report", required=True, type=pathlib.Path)
  parser.add_argument("--depfile", type=pathlib.Path)
  args = parser.parse_args()

  args.work_dir.mkdir(parents=True, exist_ok=True)
  ptx_path = args.work_dir / f"{args.name}.ptx"
  cubin_path = args.work_dir / f"{args.name}.sm_{args.arch}.cubin"
  args.fatbin.unlink(missing_ok=True)
  try:
    if args.depfile:
      write_depfile(args.cxx, args.source, args.arch, args.include,
                    args.cuda_include, args.fatbin, args.depfile)
    ptx_path.write_bytes(
        nvrtc_compile(args.nvrtc, args.source, args.arch,
                      args.include + args.cuda_include, args.define))
    log = run_ptxas(args.ptxas, args.arch, ptx_path, cubin_path)
    (args.work_dir / f"{args.name}.ptxas.log").write_text(log)
    functions = parse_ptxas_report(log)
    args.report.write_text(format_report(args.name, args.arch, functions))
    spilling = [fn for fn, info in functions.items()
                if info.get("spill_stores", 0) or info.get("spill_loads", 0)]
    if spilling:
      raise BuildError(f"register spills in {', '.join(sorted(spilling))} "
                       f"(see {args.report})")
    args.fatbin.write_bytes(
        make_fatbin(args.nvfatbin, cubin_path.read_bytes(), args.arch,
                    args.name))
  except (BuildError, subprocess.CalledProcessError) as e:
    print(f"{args.name}: {e}", file=sys.stderr)
    return 1
  return 0


if __name__ == "__main__":
  sys.exit(main())
