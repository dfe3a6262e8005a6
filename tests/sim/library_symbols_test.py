#!/usr/bin/env python3
"""The CPU-device libraries define no STB_GNU_UNIQUE symbol: glibc keeps a
library mapped for good once it has brought one into the process. The unload
test cannot show it, since libsim_driver.so, loaded first, defines the same
libstdc++ symbols and the library's references bind there.

  library_symbols_test.py NAME=PATH ...
"""

import pathlib
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "scripts"))
import inspect_library  # noqa: E402

LIBRARIES = []


class LibrarySymbolsTest(unittest.TestCase):

  def test_no_unique_symbols(self):
    for name, path in LIBRARIES:
      with self.subTest(library=name):
        exports = inspect_library.inspect(path)["exports"]
        self.assertEqual([n for n, bind in exports.items()
                          if bind == "STB_GNU_UNIQUE"], [])


if __name__ == "__main__":
  LIBRARIES = [tuple(a.split("=", 1)) for a in sys.argv[1:] if "=" in a]
  unittest.main(argv=[sys.argv[0]], verbosity=2)
