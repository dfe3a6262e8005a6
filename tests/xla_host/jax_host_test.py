"""A real XLA host: the pinned jaxlib's XLA on the CPU loads the CPU-device
library, binds VoltaLayerNorm with jax.ffi and calls it. XLA builds the frame
and the handler decodes every operand of it but the GPU stream, which a CPU
host cannot give."""

import ctypes
import os
import re
import sys
import unittest

os.environ.setdefault("JAX_PLATFORMS", "cpu")

import jax  # noqa: E402
import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402

LIBRARY = os.environ["VOLTA_OPS_LIBRARY"]


class JaxHostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        lib = ctypes.cdll.LoadLibrary(LIBRARY)
        jax.ffi.register_ffi_target(
            "VoltaLayerNorm", jax.ffi.pycapsule(lib.VoltaLayerNorm), platform="cpu"
        )

    def call(self, x, gamma, beta, **attrs):
        return jax.ffi.ffi_call("VoltaLayerNorm", jax.ShapeDtypeStruct(x.shape, x.dtype))(
            x, gamma, beta, **attrs
        )

    def test_frame_decodes_but_for_the_gpu_stream(self):
        x = jnp.ones((4, 8), jnp.float16)
        g = jnp.ones((8,), jnp.float32)
        b = jnp.zeros((8,), jnp.float32)
        with self.assertRaises(Exception) as caught:
            jax.block_until_ready(self.call(x, g, b, eps=np.float32(1e-5)))
        text = str(caught.exception)
        self.assertIn("INVALID_ARGUMENT", text)
        # Only operand 0, the stream, fails to decode.
        bad = re.search(r"bad operands at: ([0-9 ,]+)", text)
        self.assertIsNotNone(bad, text)
        self.assertEqual(bad.group(1).strip(), "0", text)

    def test_wrong_attribute_type_is_reported_too(self):
        x = jnp.ones((4, 8), jnp.float16)
        g = jnp.ones((8,), jnp.float32)
        b = jnp.zeros((8,), jnp.float32)
        with self.assertRaises(Exception) as caught:
            jax.block_until_ready(self.call(x, g, b, eps=np.float64(1e-5)))
        text = str(caught.exception)
        bad = re.search(r"bad operands at: ([0-9 ,]+)", text)
        self.assertIsNotNone(bad, text)
        self.assertEqual([p.strip() for p in bad.group(1).split(",")], ["0", "5"], text)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
