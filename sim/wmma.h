// Warp matrix fragments of the CPU device (nvcuda::wmma, 16x16x16 shapes:
// half A and B in either layout, float accumulators).
//
// Each lane holds 8 of a tile's 256 elements: element e (row e / 16, column
// e % 16 of the matrix as the operation sees it: A[i][k], B[k][j], C[i][j])
// is x[e % 8] of lane e / 8, so a lane holds half a row. As on the hardware,
// kernels may apply one operation to every element but must not rely on
// which lane holds which; this layout is unlike the ways kernels usually
// split a tile among lanes, so one that reads another lane's elements without
// synchronising shows it.
//
// load_matrix_sync and mma_sync are warp collectives: all 32 lanes must call
// them (a load with the same pointer, ldm and layout). mma_sync is carried out
// once for the whole warp when the last lane arrives, each 16x16x16 step in
// the order documented at sim::MmaStep (sim/mma_step.h). Loads and stores
// move only the calling lane's own elements, as on the hardware, and order
// nothing between lanes: a load reads the lane's elements as the lane
// arrives, and a store writes them at once and does not wait for the warp.
// So a kernel that reads what other lanes stored, stores over what they still
// read, or loads what they wrote, without a __syncwarp in between, sees stale
// data here as it may on the hardware. The pointer must be
// 256-bit aligned and ldm a multiple of 16 bytes, as the hardware requires;
// anything else is a device fault. fill_fragment is per lane.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include <cuda_fp16.h>

#include "sim/device_api.h"
#include "sim/mma_step.h"

namespace sim::detail {

template <typename T>
struct FragmentBase {
  enum { num_elements = 8 };
  using element_type = T;
  using storage_element_type = T;
  T x[num_elements];
};

template <typename T>
T& TileElement(LaneSlot* lanes, int fragment, int e) {
  return static_cast<FragmentBase<T>*>(lanes[e / 8].fragments[fragment])
      ->x[e % 8];
}

template <typename T, bool kColMajor>
size_t TileOffset(int e, unsigned ldm) {
  const size_t row = static_cast<size_t>(e / 16);
  const size_t col = static_cast<size_t>(e % 16);
  return kColMajor ? col * ldm + row : row * ldm + col;
}

// The calling thread's lane within its warp.
inline int Lane() {
  return static_cast<int>(
      (threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z)) %
      32);
}

template <typename T, bool kColMajor>
void LoadLaneElements(FragmentBase<T>& f, const T* p, unsigned ldm) {
  const int lane = Lane();
  for (int i = 0; i < FragmentBase<T>::num_elements; ++i) {
    f.x[i] = p[TileOffset<T, kColMajor>(8 * lane + i, ldm)];
  }
}

template <bool kColMajor>
void StoreLaneElements(float* p, const FragmentBase<float>& f, unsigned ldm) {
  const int lane = Lane();
  for (int i = 0; i < FragmentBase<float>::num_elements; ++i) {
    p[TileOffset<float, kColMajor>(8 * lane + i, ldm)] = f.x[i];
  }
}

// Loads meet only to check that the warp calls them together.
inline void LoadArrived(const WarpCall&, LaneSlot*) {}

// fragments: 0 = d, 1 = a, 2 = b, 3 = c.
inline void MmaTile(const WarpCall&, LaneSlot* lanes) {
  __half a[256], b[256];
  float c[256], d[256];
  for (int e = 0; e < 256; ++e) {
    a[e] = TileElement<__half>(lanes, 1, e);
    b[e] = TileElement<__half>(lanes, 2, e);
    c[e] = TileElement<float>(lanes, 3, e);
  }
  MmaStep(a, b, c, d);
  for (int e = 0; e < 256; ++e) TileElement<float>(lanes, 0, e) = d[e];
}

template <typename T>
void CheckTileOperand(const char* name, const void* p, unsigned ldm) {
  if (reinterpret_cast<uintptr_t>(p) % 32 != 0) {
    Fault(std::string("calls ") + name +
          " with a pointer that is not 256-bit aligned");
  }
  if (ldm % (16 / sizeof(T)) != 0) {
    Fault(std::string("calls ") + name + " with ldm " + std::to_string(ldm) +
          ", which is not a multiple of " + std::to_string(16 / sizeof(T)));
  }
}

inline void MatrixCollective(const char* name, WarpApply apply,
                             const void* memory, unsigned ldm, int layout,
                             LaneSlot& slot) {
  WarpCollective({WarpOp::kMatrix, 0, 0xffffffffu, name, apply, memory, ldm,
                  layout},
                 slot);
}

}  // namespace sim::detail

namespace nvcuda::wmma {

struct matrix_a {};
struct matrix_b {};
struct accumulator {};
struct row_major {};
struct col_major {};
enum layout_t { mem_row_major, mem_col_major };

template <typename Use, int m, int n, int k, typename T, typename Layout = void>
class fragment;

template <typename Layout>
class fragment<matrix_a, 16, 16, 16, __half, Layout>
    : public ::sim::detail::FragmentBase<__half> {
  static_assert(std::is_same_v<Layout, row_major> ||
                std::is_same_v<Layout, col_major>);
};

template <typename Layout>
class fragment<matrix_b, 16, 16, 16, __half, Layout>
    : public ::sim::detail::FragmentBase<__half> {
  static_assert(std::is_same_v<Layout, row_major> ||
                std::is_same_v<Layout, col_major>);
};

template <>
class fragment<accumulator, 16, 16, 16, float>
    : public ::sim::detail::FragmentBase<float> {};

template <typename Use, int m, int n, int k, typename T, typename Layout>
inline void fill_fragment(fragment<Use, m, n, k, T, Layout>& f,
                          const std::type_identity_t<T>& v) {
  for (T& e : f.x) e = v;
}

template <typename Use, typename Layout>
inline void load_matrix_sync(fragment<Use, 16, 16, 16, __half, Layout>& f,
                             const __half* p, unsigned ldm) {
  constexpr bool kColMajor = std::is_same_v<Layout, col_major>;
  ::sim::detail::CheckTileOperand<__half>("load_matrix_sync", p, ldm);
  ::sim::detail::LoadLaneElements<__half, kColMajor>(f, p, ldm);
  ::sim::detail::LaneSlot slot;
  ::sim::detail::MatrixCollective("load_matrix_sync", &::sim::detail::LoadArrived,
                                  p, ldm, kColMajor, slot);
}

inline void load_matrix_sync(fragment<accumulator, 16, 16, 16, float>& f, const float* p,
                             unsigned ldm, layout_t layout) {
  ::sim::detail::CheckTileOperand<float>("load_matrix_sync", p, ldm);
  if (layout == mem_col_major) {
    ::sim::detail::LoadLaneElements<float, true>(f, p, ldm);
  } else {
    ::sim::detail::LoadLaneElements<float, false>(f, p, ldm);
  }
  ::sim::detail::LaneSlot slot;
  ::sim::detail::MatrixCollective("load_matrix_sync", &::sim::detail::LoadArrived,
                                  p, ldm, layout, slot);
}

inline void store_matrix_sync(float* p, const fragment<accumulator, 16, 16, 16, float>& f,
                              unsigned ldm, layout_t layout) {
  ::sim::detail::CheckTileOperand<float>("store_matrix_sync", p, ldm);
  if (layout == mem_col_major) {
    ::sim::detail::StoreLaneElements<true>(p, f, ldm);
  } else {
    ::sim::detail::StoreLaneElements<false>(p, f, ldm);
  }
}

template <typename LayoutA, typename LayoutB>
inline void mma_sync(fragment<accumulator, 16, 16, 16, float>& d,
                     const fragment<matrix_a, 16, 16, 16, __half, LayoutA>& a,
                     const fragment<matrix_b, 16, 16, 16, __half, LayoutB>& b,
                     const fragment<accumulator, 16, 16, 16, float>& c) {
  ::sim::detail::LaneSlot slot;
  slot.fragments[0] = static_cast<::sim::detail::FragmentBase<float>*>(&d);
  slot.fragments[1] = const_cast<::sim::detail::FragmentBase<__half>*>(
      static_cast<const ::sim::detail::FragmentBase<__half>*>(&a));
  slot.fragments[2] = const_cast<::sim::detail::FragmentBase<__half>*>(
      static_cast<const ::sim::detail::FragmentBase<__half>*>(&b));
  slot.fragments[3] = const_cast<::sim::detail::FragmentBase<float>*>(
      static_cast<const ::sim::detail::FragmentBase<float>*>(&c));
  ::sim::detail::MatrixCollective("mma_sync", &::sim::detail::MmaTile, nullptr,
                                  0, 0, slot);
}

}  // namespace nvcuda::wmma
