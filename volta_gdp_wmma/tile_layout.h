// The gated-matmul kernel's block shape and the regions of its dynamic shared
// memory, read by the kernel and by the launch that sizes it. Device-neutral:
// NVRTC and the host compiler both read it.
#pragma once

namespace volta::gdp_wmma {

template <int BLOCK_M, int BLOCK_N, int BLOCK_K>
struct TileLayout {
  static_assert(BLOCK_M % 16 == 0 && BLOCK_N % 16 == 0 && BLOCK_K % 16 == 0,
                "tiles are whole 16x16x16 fragments");

  // One warp per 16-row strip of the tile, over all of its columns.
  static constexpr int kWarps = BLOCK_M / 16;
  static constexpr int kThreads = 32 * kWarps;
  static constexpr int kFragmentsN = BLOCK_N / 16;

  // Row strides in elements. Each row carries 8 unused halves so that the
  // rows of one fragment load start in different shared-memory banks; a
  // 16-byte pad keeps every fragment's first element 32-byte aligned.
  static constexpr int kXStride = BLOCK_K + 8;
  static constexpr int kWStride = BLOCK_N + 8;
  static constexpr int kStageStride = 16;

  // Byte offsets of the regions, in order and without gaps.
  static constexpr int kXTile = 0;
  static constexpr int kW1Tile = kXTile + 2 * BLOCK_M * kXStride;
  static constexpr int kW2Tile = kW1Tile + 2 * BLOCK_K * kWStride;
  static constexpr int kStage = kW2Tile + 2 * BLOCK_K * kWStride;
  // Per warp: the value fragment, then the gate fragment, 16x16 floats each.
  static constexpr int kStageFloatsPerWarp = 2 * 16 * 16;
  static constexpr int kSharedBytes = kStage + 4 * kStageFloatsPerWarp * kWarps;
};

using Tile64x64x32 = TileLayout<64, 64, 32>;
static_assert(Tile64x64x32::kThreads == 128);
static_assert(Tile64x64x32::kW1Tile == 5120 && Tile64x64x32::kW2Tile == 9728 &&
              Tile64x64x32::kStage == 14336);
static_assert(Tile64x64x32::kSharedBytes == 22528);

}  // namespace volta::gdp_wmma
