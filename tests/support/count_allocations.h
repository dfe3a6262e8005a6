// Counts the heap allocations of the test executable that includes this
// header, in exactly one of its files, by replacing the global operator new.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace volta::test {
inline std::atomic<long> allocations{0};
}  // namespace volta::test

void* operator new(size_t size) {
  volta::test::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Not inlined: g++ would pair the std::free with the operator new it knows
// and warn of a mismatch.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
