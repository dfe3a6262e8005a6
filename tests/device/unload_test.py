#!/usr/bin/env python3
"""Each device-build library unloads cleanly: in a probe process it is loaded,
called and unloaded twice, and the process exits normally.

  unload_test.py --probe PROBE NAME=PATH ...

The probe (unload_probe.cc) reports the exit handlers that the library
registers and when they run; their names come from the library's symbol
table.
"""

import argparse
import dataclasses
import subprocess
import sys
import unittest

from elftools.elf.elffile import ELFFile

# The handler each probe calls, and the frame it builds for it.
HANDLERS = {"volta_ops": ("VoltaLayerNorm", "layer_norm"),
            "volta_gdp_wmma": ("VoltaGdpWmma", "gdp"),
            "volta_wmma": ("VoltaWmma", "wmma")}

# The callback that the image registration hands to atexit.
UNREGISTER_IMAGE = "_ZN5volta12_GLOBAL__N_115UnregisterImageEv"
# Symbols of the static CUDA runtime carry this prefix.
CUDA_RUNTIME = "libcudart_static_"

ARGS = None


@dataclasses.dataclass
class Round:
  registered: list = dataclasses.field(default_factory=list)  # (name, own)
  ran_before_unload: list = dataclasses.field(default_factory=list)
  call: str = ""
  unloaded: bool = False


def function_names(path):
  """Offset -> name of every function in the library's symbol table."""
  with open(path, "rb") as f:
    symtab = ELFFile(f).get_section_by_name(".symtab")
    return {s["st_value"]: s.name for s in symtab.iter_symbols()
            if s["st_info"]["type"] == "STT_FUNC" and s.name}


def parse(output, names):
  rounds, ran_at_exit = [], []
  for line in output.splitlines():
    word, _, rest = line.partition(" ")
    if word == "load":
      rounds.append(Round())
    elif word == "registered":
      offset, own = rest.split()
      rounds[-1].registered.append((names.get(int(offset, 16), offset),
                                    own == "own"))
    elif word == "ran":
      name = names.get(int(rest, 16), rest)
      if rounds and not rounds[-1].unloaded:
        rounds[-1].ran_before_unload.append(name)
      else:
        ran_at_exit.append(name)
    elif word == "call":
      rounds[-1].call = rest
    elif word == "unloaded":
      rounds[-1].unloaded = rest == "yes"
  return rounds, ran_at_exit


class UnloadTest(unittest.TestCase):

  def test_load_call_unload_twice_then_exit(self):
    for name, path in ARGS.libraries:
      handler, frame = HANDLERS[name]
      with self.subTest(library=name):
        done = subprocess.run([ARGS.probe, path, handler, frame],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0,
                         f"probe exited {done.returncode}:\n{done.stdout}"
                         f"{done.stderr}")
        rounds, ran_at_exit = parse(done.stdout, function_names(path))
        self.assertEqual(len(rounds), 2, done.stdout)
        self.assertEqual(ran_at_exit, [],
                         "exit handlers of an unloaded library left to exit")
        for i, r in enumerate(rounds, 1):
          with self.subTest(round=i):
            self.assertTrue(r.unloaded, "still mapped after dlclose")
            registered = [n for n, _ in r.registered]
            self.assertIn(UNREGISTER_IMAGE, registered)
            self.assertEqual([n for n, own in r.registered if not own], [],
                             "registered under another object's handle")
            # dlclose runs them all, the latest first.
            self.assertEqual(r.ran_before_unload, registered[::-1])
            # So the image is unregistered before the runtime that holds
            # it is torn down, which registered its teardown earlier.
            runtime = [n for n in registered[:registered.index(UNREGISTER_IMAGE)]
                       if n.startswith(CUDA_RUNTIME)]
            self.assertTrue(runtime, "no runtime teardown registered first")
        self.assertEqual(rounds[0].call, rounds[1].call,
                         "a reloaded library answers differently")


def main():
  global ARGS
  parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
  parser.add_argument("--probe", required=True)
  parser.add_argument("libraries", nargs="+", metavar="NAME=PATH",
                      type=lambda s: tuple(s.split("=", 1)))
  ARGS, rest = parser.parse_known_args()
  unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
  main()
