// The NEON implementation for AArch64, where NEON is the baseline: a line
// per 16-byte vector. Uses lanes.hpp and target.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "lanes.hpp"
#include "target.hpp"

#if CARDCHECK_AARCH64

namespace cardcheck::isa {

namespace neon {

// Bit i of a byte lane: turns compare results into a bitmap.
inline constexpr std::array<std::uint8_t, 16> kBitOfLane = {1, 2, 4, 8, 16, 32, 64, 128,
                                                            1, 2, 4, 8, 16, 32, 64, 128};

struct Vector {
  static constexpr std::size_t kBytes = 16;
  static constexpr std::size_t kLines = 1;
  using Bytes = uint8x16_t;
  using Words = int16x8_t;
  static uint8x16_t load(const unsigned char* p) { return vld1q_u8(p); }
  template <char kByte>
  static uint8x16_t equal(uint8x16_t bytes) {
    return vceqq_u8(bytes, vdupq_n_u8(static_cast<std::uint8_t>(kByte)));
  }
  // Pairwise sums gather each 8-byte half of the four into one byte of bits.
  static std::uint64_t bits64(const uint8x16_t* found) {
    const uint8x16_t bit = vld1q_u8(kBitOfLane.data());
    uint8x16_t sum = vpaddq_u8(vpaddq_u8(vandq_u8(found[0], bit), vandq_u8(found[1], bit)),
                               vpaddq_u8(vandq_u8(found[2], bit), vandq_u8(found[3], bit)));
    sum = vpaddq_u8(sum, sum);
    return vgetq_lane_u64(vreinterpretq_u64_u8(sum), 0);
  }
  static uint8x16_t loadLanes(const unsigned char* base, const std::uint32_t* starts,
                              std::size_t offset) {
    return vld1q_u8(base + starts[0] + offset);
  }
  static uint8x16_t shuffle(uint8x16_t bytes, const std::uint8_t* index) {
    return vqtbl1q_u8(bytes, vld1q_u8(index));
  }
  static uint8x16_t bitOr(uint8x16_t a, uint8x16_t b) { return vorrq_u8(a, b); }
  static int16x8_t doubledCodes(uint8x16_t bytes) {
    return vshlq_n_s16(vmovl_s8(vreinterpret_s8_u8(vget_low_u8(bytes))), 1);
  }
  static int16x8_t plainCodes(uint8x16_t bytes) {
    return vmovl_s8(vreinterpret_s8_u8(vget_high_u8(bytes)));
  }
  template <int kValue>
  static int16x8_t splat() {
    return vdupq_n_s16(kValue);
  }
  static int16x8_t add(int16x8_t a, int16x8_t b) { return vaddq_s16(a, b); }
  static int16x8_t subtract(int16x8_t a, int16x8_t b) { return vsubq_s16(a, b); }
  static int16x8_t bitAnd(int16x8_t a, int16x8_t b) { return vandq_s16(a, b); }
  static int16x8_t abs(int16x8_t words) { return vabsq_s16(words); }
  static int16x8_t signs(int16x8_t words) { return vshrq_n_s16(words, 15); }
  // The high half of the doubled product, of words that are never negative
  // here and never saturate (below 2^14).
  template <int kFactor>
  static int16x8_t mulHigh(int16x8_t words) {
    static_assert(kFactor % 2 == 0);
    return vqdmulhq_s16(words, vdupq_n_s16(kFactor / 2));
  }
  template <int kFactor>
  static int16x8_t mulLow(int16x8_t words) {
    return vmulq_n_s16(words, kFactor);
  }
  static int16x8_t pairwiseAdd(int16x8_t a, int16x8_t b) { return vpaddq_s16(a, b); }
  static unsigned zeroWordBits(int16x8_t words) {
    const uint8x8_t zero = vmovn_u16(vceqzq_s16(words));
    return vaddv_u8(vand_u8(zero, vld1_u8(kBitOfLane.data())));
  }
};

#include "vector_algorithms.hpp"

}  // namespace neon

struct Neon : neon::Algorithms<Neon> {
  static constexpr const char* kName = "neon";
  static constexpr bool kCountsBits = true;  // CNT
  static bool supported() { return true; }   // the AArch64 baseline
};

}  // namespace cardcheck::isa

#endif  // CARDCHECK_AARCH64
