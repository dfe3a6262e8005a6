#!/usr/bin/env python3
"""The README's JAX example, run as pasted from the repository's root.

Without a GPU, jax runs on the CPU: the example must import, load the device
build's library, register the handler for CUDA and build the call, and fail
only because the CPU has no handler registered.

  readme_jax_test.py --readme README.md --python PYTHON
"""

import argparse
import pathlib
import re
import subprocess
import sys
import unittest

ARGS = None
NO_GPU = "No FFI handler registered for VoltaLayerNorm on a platform Host"


class ReadmeJaxTest(unittest.TestCase):

  def test_example_runs_up_to_the_gpu(self):
    readme = pathlib.Path(ARGS.readme)
    blocks = re.findall(r"```python\n(.*?)```", readme.read_text(), re.S)
    self.assertEqual(len(blocks), 1, "one JAX example expected")
    done = subprocess.run([ARGS.python, "-c", blocks[0]], cwd=readme.parent,
                          capture_output=True, text=True, timeout=300,
                          env={"JAX_PLATFORMS": "cpu", "PATH": "/usr/bin:/bin"})
    self.assertNotEqual(done.returncode, 0, done.stdout)
    last = done.stderr.strip().splitlines()
    errors = [l for l in last if re.match(r"^\w[\w.]*(Error|Exception)\b", l)]
    self.assertEqual(len(errors), 1, done.stderr)
    self.assertIn(NO_GPU, errors[0])


def main():
  global ARGS
  parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
  parser.add_argument("--readme", required=True)
  parser.add_argument("--python", required=True)
  ARGS, rest = parser.parse_known_args()
  unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
  main()
