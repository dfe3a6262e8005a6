// Compares half-precision results element by element.
#pragma once

#include <vector>

#include <cuda_fp16.h>
#include <gtest/gtest.h>

#include "tests/support/halves.h"

namespace volta::test {

// Same bits, or both NaN (the payload of a NaN is not a model's concern).
inline void ExpectSameHalves(const std::vector<__half>& got,
                             const std::vector<__half>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    if (__hisnan(got[i]) && __hisnan(want[i])) continue;
    ASSERT_EQ(Bits(got[i]), Bits(want[i]))
        << "element " << i << ": " << __half2float(got[i]) << " vs "
        << __half2float(want[i]);
  }
}

}  // namespace volta::test
