// The attention kernel's block shape and the regions of its dynamic shared
// memory, read by the kernel and by the launch that sizes it. Device-neutral:
// NVRTC and the host compiler both read it.
#pragma once

namespace volta::wmma {

// The dynamic shared memory of one block, regions in this order, byte
// offsets all multiples of 128:
//   score_tile  f32 [BQ][BK+4]  the query tile before the key loop; per key
//                               block the scores, then the staged P*V
//   prob_tile   f16 [BQ][BK+8]  the block's weights
//   key_tile    f16 [BK][D]
//   value_tile  f16 [BK][D]
//   out_accum   f32 [BQ][D]     the unnormalised output
//   row_max     f32 [BQ]        running maximum, base 2
//   row_sum     f32 [BQ]        running sum of the weights
template <int D, int BQ, int BK>
struct Layout {
  static constexpr int kScoreStride = BK + 4;  // floats
  static constexpr int kProbStride = BK + 8;   // halves
  static constexpr int kScore = 0;
  static constexpr int kProb = kScore + 4 * BQ * kScoreStride;
  static constexpr int kKey = kProb + 2 * BQ * kProbStride;
  static constexpr int kValue = kKey + 2 * BK * D;
  static constexpr int kAccum = kValue + 2 * BK * D;
  static constexpr int kRowMax = kAccum + 4 * BQ * D;
  static constexpr int kRowSum = kRowMax + 4 * BQ;
  static constexpr int kBytes = kRowSum + 4 * BQ;
  static_assert(kBytes == 4 * BQ * D + 4 * BK * D + 6 * BQ * BK + 40 * BQ);
  static_assert(kProb % 128 == 0 && kKey % 128 == 0 && kValue % 128 == 0 &&
                kAccum % 128 == 0 && kRowMax % 128 == 0 && kRowSum % 128 == 0);
  // The query tile (half [BQ][D]) fits in score_tile.
  static_assert(2 * BQ * D <= 4 * BQ * kScoreStride);

  static constexpr int kThreads = 2 * BQ;
  static constexpr int kKeysPerThread = BK * D / kThreads;  // per tile
  static_assert(kThreads % D == 0 && BK * D % kThreads == 0);
  // P*V is staged in score_tile rows, kChunk output columns at a time: the
  // whole row where it fits, else BK columns (D = 64 with BK = 32).
  static constexpr int kChunk = D <= kScoreStride ? D : BK;
  static_assert(D % kChunk == 0 && kChunk % 16 == 0);
};

}  // namespace volta::wmma
