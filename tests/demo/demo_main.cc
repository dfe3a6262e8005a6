// The main job: calls every operator through an XLA FFI call frame on the CPU
// device and shows its result beside a float64 reference.
#include <cstdio>

#include "tests/demo/demo.h"

int main() {
  bool first = true;
  for (const auto& [name, run] : volta::demo::Sections()) {
    if (!first) std::printf("\n");
    first = false;
    run();
  }
  return 0;
}
