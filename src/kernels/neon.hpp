// The NEON implementation for AArch64, where NEON is the baseline: eight
// lines at a time, a block read as the ten 16-byte vectors it lies in, as
// the AVX2 implementation does with 32-byte ones. Uses card.hpp and
// target.hpp; the masks come from the line layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "../card.hpp"
#include "block.hpp"
#include "target.hpp"

#if CARDCHECK_AARCH64

namespace cardcheck::isa {

namespace neon {

using layout::LineEnd;

// Bit i of a byte lane: turns compare results into a bitmap.
inline constexpr std::array<std::uint8_t, 16> kBitOfLane = {1, 2, 4, 8, 16, 32, 64, 128,
                                                            1, 2, 4, 8, 16, 32, 64, 128};

using namespace lineWindows;

inline uint8x16_t load(const void* p) { return vld1q_u8(static_cast<const std::uint8_t*>(p)); }
inline uint8x16_t mask(const std::array<std::int8_t, 16>& bytes) { return load(bytes.data()); }

// A block is read as the 16-byte vectors it lies in: ten of eight 20-byte
// lines, ten and an 8-byte tail of eight 21-byte lines (byte_block.hpp),
// with this vector type.
struct Vector {
  static constexpr std::size_t kBytes = 16;
  using Bytes = uint8x16_t;
  using Words = uint16x8_t;
  using Dwords = uint32x4_t;
  static uint8x16_t load(const unsigned char* p) { return vld1q_u8(p); }
  static uint8x16_t constant(const std::uint8_t* table) { return vld1q_u8(table); }
  static uint8x16_t loadLow8(const unsigned char* p) {
    return vcombine_u8(vld1_u8(p), vdup_n_u8(0));
  }
  static uint8x16_t add(uint8x16_t a, uint8x16_t b) { return vaddq_u8(a, b); }
  static uint8x16_t saturatingSubtract(uint8x16_t a, uint8x16_t b) { return vqsubq_u8(a, b); }
  static uint8x16_t bitOr(uint8x16_t a, uint8x16_t b) { return vorrq_u8(a, b); }
  static uint8x16_t bitAnd(uint8x16_t a, uint8x16_t b) { return vandq_u8(a, b); }
  static uint8x16_t andNot(uint8x16_t a, uint8x16_t b) { return vbicq_u8(a, b); }
  static uint8x16_t nonZero(uint8x16_t bytes) { return vtstq_u8(bytes, bytes); }
  static bool anySet(uint8x16_t bytes) { return vmaxvq_u8(bytes) != 0; }
  static uint8x16_t digitContributions(uint8x16_t values, uint8x16_t doubled) {
    return vbslq_u8(doubled, vqtbl1q_u8(load(kDoubledDigitSums.data()), values), values);
  }
  static uint16x8_t pairSums(uint8x16_t bytes, uint8x16_t weights) {
    return vpaddlq_u8(vmulq_u8(bytes, weights));
  }
  static uint32x4_t groupSums(uint16x8_t words) { return vpaddlq_u16(words); }
  static uint32x4_t groupSums(uint16x8_t words, const std::int16_t* weights) {
    return vpaddlq_u16(vmulq_u16(words, vreinterpretq_u16_s16(vld1q_s16(weights))));
  }
  static uint32x4_t shiftLeft(uint32x4_t dwords, const std::uint32_t* shifts) {
    return vshlq_u32(dwords, vreinterpretq_s32_u32(vld1q_u32(shifts)));
  }
  static uint32x4_t zeroDwords() { return vdupq_n_u32(0); }
  static uint32x4_t addDwords(uint32x4_t a, uint32x4_t b) { return vaddq_u32(a, b); }
  static uint32x4_t andDwords(uint32x4_t dwords, const std::uint32_t* mask) {
    return vandq_u32(dwords, vld1q_u32(mask));
  }
  static uint32x4_t andNotDwords(uint32x4_t dwords, const std::uint32_t* mask) {
    return vbicq_u32(dwords, vld1q_u32(mask));
  }
  template <char kByte>
  static uint8x16_t equal(uint8x16_t bytes) {
    return vceqq_u8(bytes, vdupq_n_u8(kByte));
  }
  // Pairwise sums gather each 8-byte half of the four into one byte of bits.
  static std::uint64_t bits64(const uint8x16_t* found) {
    const uint8x16_t bit = load(kBitOfLane.data());
    uint8x16_t sum = vpaddq_u8(vpaddq_u8(vandq_u8(found[0], bit), vandq_u8(found[1], bit)),
                               vpaddq_u8(vandq_u8(found[2], bit), vandq_u8(found[3], bit)));
    sum = vpaddq_u8(sum, sum);
    return vgetq_lane_u64(vreinterpretq_u64_u8(sum), 0);
  }
  static unsigned passMask(uint32x4_t first, uint32x4_t second);
};

#define CARDCHECK_VECTOR_TARGET
#include "byte_block.hpp"
#include "vector_algorithms.hpp"
#undef CARDCHECK_VECTOR_TARGET

// A line's digits' contributions in one window (0 elsewhere); `bad` gets
// all-ones bytes where a digit place holds no digit.
inline uint8x16_t windowContributions(uint8x16_t window, uint8x16_t digitMask,
                                      uint8x16_t doubledMask, uint8x16_t& bad) {
  const uint8x16_t value = vsubq_u8(window, vdupq_n_u8('0'));
  bad = vorrq_u8(bad, vandq_u8(vcgtq_u8(value, vdupq_n_u8(9)), digitMask));
  return vandq_u8(Vector::digitContributions(value, doubledMask), digitMask);
}

// Bit i set when byte i of `totals` is a multiple of ten: (6h + l) % 10 == 0
// for a byte 16h + l.
inline int byteMultiplesOfTen(std::uint64_t totals) {
  const uint8x8_t bytes = vcreate_u8(totals);
  const uint8x8_t pass =
      vceq_u8(vqtbl1_u8(load(kSixTimesHighMod10.data()), vshr_n_u8(bytes, 4)),
              vqtbl1_u8(load(kLowComplementMod10.data()), vand_u8(bytes, vdup_n_u8(0x0F))));
  return static_cast<int>(vaddv_u8(vand_u8(pass, vld1_u8(kBitOfLane.data()))));
}

// Lines 0-3 in one word of totals, 4-7 in the other.
inline unsigned Vector::passMask(uint32x4_t first, uint32x4_t second) {
  return static_cast<unsigned>(byteMultiplesOfTen(static_cast<std::uint64_t>(vaddvq_u32(first)) |
                                                  std::uint64_t{vaddvq_u32(second)} << 32));
}

}  // namespace neon

struct Neon : neon::ByteBlocks<neon::Vector, true> {
  static constexpr const char* kName = "neon";
  static constexpr bool kCountsBits = true;  // CNT
  // Each block is checked fast first (blockTotals), and only a refused one evaluated
  // exactly: instructions executed on 20000-line batches under qemu-user
  // (-singlestep -d exec, start-up included) 0.52x uniform, 0.55x CR LF,
  // 0.88x with a non-digit in one line in ten, the same with trailing
  // fields or mixed.
  static bool supported() { return true; }  // the AArch64 baseline

  // A line of any shape, as its two windows.
  static bool digitsPass(const unsigned char* line, uint8x16_t& failures) {
    const uint8x16_t sum =
        vaddq_u8(neon::windowContributions(neon::load(line), neon::mask(neon::kHeadDigits),
                                           neon::mask(neon::kHeadDoubled), failures),
                 neon::windowContributions(neon::load(line + neon::kTailStart),
                                           neon::mask(neon::kTailDigits),
                                           neon::mask(neon::kTailDoubled), failures));
    return vaddvq_u8(sum) % 10 == 0;
  }

  static std::uint64_t lfMask64(const unsigned char* p) { return neon::lfMask64(p); }

  template <class Generic, class... Args>
  [[gnu::noinline]] static auto compiled(Args... args) {
    return Generic::template run<Neon>(args...);
  }
};

}  // namespace cardcheck::isa

#endif  // CARDCHECK_AARCH64
