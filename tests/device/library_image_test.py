#!/usr/bin/env python3
"""What the device build's libraries carry: their exports and machine code.

  library_image_test.py --nvfatbin LIB --ptxas PTXAS NAME=PATH ...
"""

import argparse
import ctypes
import dataclasses
import pathlib
import subprocess
import sys
import tempfile
import unittest

from elftools.elf.elffile import ELFFile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "scripts"))
import inspect_library  # noqa: E402


@dataclasses.dataclass
class Expected:
  arch: int
  handlers: set
  implementations: set  # demangled names, without the parameter list
  device_stubs: bool    # a __device_stub_ function exported per kernel
  tensor_cores: bool    # every kernel multiplies on the tensor cores
  weak_kernels: bool    # kernel host functions are template instances (weak)


EXPECTED = {
    "volta_ops": Expected(arch=70, handlers={"VoltaLayerNorm", "VoltaGdp"},
                          implementations={"LayerNormImpl", "GdpImpl"},
                          device_stubs=True, tensor_cores=False,
                          weak_kernels=False),
    "volta_gdp_wmma": Expected(arch=70, handlers={"VoltaGdpWmma"},
                               implementations={"GdpWmmaImpl"},
                               device_stubs=False, tensor_cores=True,
                               weak_kernels=True),
    "volta_wmma": Expected(arch=75, handlers={"VoltaWmma"},
                           implementations={"VoltaWmmaImpl"},
                           device_stubs=False, tensor_cores=True,
                           weak_kernels=True),
}

# What a library may need at load: the C library family and nothing else,
# at the symbol versions of glibc 2.27 or older.
C_LIBRARY_FAMILY = {"libc.so.6", "libm.so.6", "libdl.so.2", "libpthread.so.0",
                    "librt.so.1", "ld-linux-x86-64.so.2"}
GLIBC_FLOOR = (2, 27)

ARGS = None


class LibraryImageTest(unittest.TestCase):

  @classmethod
  def setUpClass(cls):
    cls.libraries = [(name, EXPECTED.get(name), inspect_library.inspect(path))
                     for name, path in ARGS.libraries]

  def test_every_library_has_expectations(self):
    for name, expected, _ in self.libraries:
      self.assertIsNotNone(expected, f"add {name} to EXPECTED")

  def for_each_library(self, check):
    for name, expected, info in self.libraries:
      if expected is not None:
        with self.subTest(library=name):
          check(name, expected, info)

  def test_carries_only_machine_code_for_its_arch(self):
    def check(name, expected, info):
      self.assertTrue(info["fatbin"], "no .nv_fatbin entries")
      for e in info["fatbin"]:
        self.assertEqual(e["kind"], "ELF")
        self.assertEqual(e["arch"], expected.arch)
        self.assertFalse(e["compressed"])
        self.assertEqual(e["elf_arch"], expected.arch)
        self.assertTrue(e["kernels"], "cubin without kernels")
    self.for_each_library(check)

  def test_exports_handlers_implementations_and_kernel_host_functions(self):
    def check(name, expected, info):
      kernels = {k for e in info["fatbin"] for k in e.get("kernels", [])}
      exports = info["exports"]
      names = {mangled: readable.split("(")[0] for mangled, readable in
               zip(exports, inspect_library.demangle(exports))}
      stubs = {"__device_stub_" + k for k in kernels}
      unexpected = [m for m, n in names.items()
                    if m not in expected.handlers | kernels and
                    n not in expected.implementations and
                    not (expected.device_stubs and n in stubs)]
      self.assertEqual(unexpected, [], "exported but not ours to export")
      self.assertLessEqual(expected.handlers, set(exports))
      self.assertLessEqual(kernels, set(exports),
                           "kernel host functions must carry the kernel's name")
      self.assertLessEqual(expected.implementations, set(names.values()))
      if expected.device_stubs:
        self.assertLessEqual(stubs, set(names.values()))
    self.for_each_library(check)

  def test_tensor_core_instructions_where_the_kernels_need_them(self):
    def check(name, expected, info):
      for e in info["fatbin"]:
        for kernel, count in e["tensor_core_instructions"].items():
          if expected.tensor_cores:
            self.assertGreater(count, 0, kernel)
          else:
            self.assertEqual(count, 0, kernel)
    self.for_each_library(check)

  def test_kernel_host_functions_of_templates_are_weak(self):
    def check(name, expected, info):
      for e in info["fatbin"]:
        for kernel in e["kernels"]:
          self.assertEqual(info["exports"].get(kernel),
                           "STB_WEAK" if expected.weak_kernels else "STB_GLOBAL",
                           kernel)
    self.for_each_library(check)

  def test_no_unique_symbols_that_would_keep_it_loaded(self):
    # glibc never unmaps a library that defines an STB_GNU_UNIQUE symbol.
    def check(name, expected, info):
      unique = [n for n, bind in info["exports"].items()
                if bind == "STB_GNU_UNIQUE"]
      self.assertEqual(unique, [])
    self.for_each_library(check)

  def test_loads_on_glibc_2_27_without_a_cpp_runtime(self):
    # jaxlib's floor: the hosts that run jax must be able to load these.
    def check(name, expected, info):
      self.assertLessEqual(set(info["needed"]), C_LIBRARY_FAMILY,
                           "needs more than the C library")
      for file, versions in info["versions"].items():
        for version in versions:
          self.assertRegex(version, r"^GLIBC_2\.", f"{file}: {version}")
          self.assertLessEqual(inspect_library.glibc_floor({file: [version]}),
                               GLIBC_FLOOR, f"{file}: {version}")
    self.for_each_library(check)

  def test_registers_every_kernel_under_its_device_name(self):
    # The names handed to __cudaRegisterFunction are string constants; a name
    # the cubin lacks would fail only on a GPU, at launch.
    def check(name, expected, info):
      with open(info["library"], "rb") as f:
        rodata = ELFFile(f).get_section_by_name(".rodata").data()
      for e in info["fatbin"]:
        for kernel in e["kernels"]:
          self.assertTrue(kernel.encode() + b"\0" in rodata,
                          f"{kernel} is not among the registered names")
    self.for_each_library(check)

  def test_reader_tells_ptx_from_elf(self):
    # Guards the checks above against a misread container: a fat binary that
    # does hold PTX must show it.
    ptx = (b".version 8.8\n.target sm_70\n.address_size 64\n"
           b".visible .entry probe()\n{\n  ret;\n}\n")
    with tempfile.TemporaryDirectory() as tmp:
      ptx_path = pathlib.Path(tmp, "probe.ptx")
      ptx_path.write_bytes(ptx)
      cubin_path = pathlib.Path(tmp, "probe.cubin")
      subprocess.run([ARGS.ptxas, "-arch=sm_75", "-o", cubin_path, ptx_path],
                     check=True)
      cubin = cubin_path.read_bytes()
    lib = ctypes.CDLL(ARGS.nvfatbin)
    handle = ctypes.c_void_p()
    options = (ctypes.c_char_p * 2)(b"-64", b"-compress=false")
    self.assertEqual(lib.nvFatbinCreate(ctypes.byref(handle), options,
                                        ctypes.c_size_t(2)), 0)
    self.assertEqual(lib.nvFatbinAddPTX(handle, ptx, ctypes.c_size_t(len(ptx)),
                                        b"70", b"probe_ptx", b""), 0)
    self.assertEqual(lib.nvFatbinAddCubin(handle, cubin,
                                          ctypes.c_size_t(len(cubin)), b"75",
                                          b"probe_elf"), 0)
    size = ctypes.c_size_t()
    self.assertEqual(lib.nvFatbinSize(handle, ctypes.byref(size)), 0)
    data = ctypes.create_string_buffer(size.value)
    self.assertEqual(lib.nvFatbinGet(handle, data), 0)
    lib.nvFatbinDestroy(ctypes.byref(handle))

    entries = inspect_library.parse_fatbin(data.raw)
    seen = sorted((e["kind"], e["arch"], e["identifier"]) for e in entries)
    self.assertEqual(seen, [("ELF", 75, "probe_elf"), ("PTX", 70, "probe_ptx")])
    elf = next(e for e in entries if e["kind"] == "ELF")
    self.assertEqual((elf["elf_arch"], elf["kernels"]), (75, ["probe"]))


def main():
  global ARGS
  parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
  parser.add_argument("--nvfatbin", required=True)
  parser.add_argument("--ptxas", required=True)
  parser.add_argument("libraries", nargs="+", metavar="NAME=PATH",
                      type=lambda s: tuple(s.split("=", 1)))
  ARGS, rest = parser.parse_known_args()
  unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
  main()
