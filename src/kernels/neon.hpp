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
  static uint8x16_t select(uint8x16_t mask, uint8x16_t a, uint8x16_t b) {
    return vbslq_u8(mask, a, b);
  }
  static uint8x16_t lookup16(uint8x16_t table, uint8x16_t index) {
    return vqtbl1q_u8(table, index);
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
};

#define CARDCHECK_VECTOR_TARGET
#include "byte_block.hpp"
#include "vector_algorithms.hpp"
#undef CARDCHECK_VECTOR_TARGET

template <LineEnd kEnd>
using Block8 = ByteBlock<kEnd>;

// Vector k of a block whose bytes may fail: the failures where no digit
// goes and the LFs where one does go into `misplaced`, the other failures
// (non-digits) into `nonDigits`; a failing byte adds nothing, so the group
// totals of the other lines hold.
template <LineEnd kEnd, std::size_t k>
inline uint32x4_t exactBlockVector(const unsigned char* block, uint8x16_t& misplaced,
                                   uint8x16_t& nonDigits) {
  const auto& c = Block8<kEnd>::kTables;
  const uint8x16_t bytes = Block8<kEnd>::template load<k>(block);
  const uint8x16_t shifted = vaddq_u8(bytes, load(&c.rangeStart[16 * k]));
  const uint8x16_t failing =
      vtstq_u8(vqsubq_u8(shifted, load(&c.rangeLength[16 * k])), vdupq_n_u8(0xFF));
  const uint8x16_t digits = load(&c.digit[16 * k]);
  misplaced = vorrq_u8(misplaced, vorrq_u8(vbicq_u8(failing, digits),
                                           vandq_u8(vceqq_u8(bytes, vdupq_n_u8('\n')), digits)));
  nonDigits = vandq_u8(failing, digits);
  return Block8<kEnd>::template groupTotals<k>(
      vbicq_u8(Block8<kEnd>::template contributions<k>(shifted), failing));
}

// A line's digits' contributions in one window (0 elsewhere); `bad` gets
// all-ones bytes where a digit place holds no digit.
inline uint8x16_t windowContributions(uint8x16_t window, uint8x16_t digitMask,
                                      uint8x16_t doubledMask, uint8x16_t& bad) {
  const uint8x16_t value = vsubq_u8(window, vdupq_n_u8('0'));
  bad = vorrq_u8(bad, vandq_u8(vcgtq_u8(value, vdupq_n_u8(9)), digitMask));
  return vandq_u8(vbslq_u8(doubledMask, vqtbl1q_u8(load(kDoubledDigitSums.data()), value), value),
                  digitMask);
}

// A block's eight line totals, one per byte: lines 0-3 in one word and 4-7
// in the other.
template <LineEnd kEnd>
inline std::uint64_t lineTotals(const typename Block8<kEnd>::Quarters& sums) {
  return static_cast<std::uint64_t>(vaddvq_u32(sums.first)) | std::uint64_t{vaddvq_u32(sums.second)}
                                                                  << 32;
}

template <LineEnd kEnd>
using BlockVectors = typename Block8<kEnd>::Vectors;

template <LineEnd kEnd>
inline std::uint64_t blockTotals(const unsigned char* block, uint8x16_t& bad) {
  typename Block8<kEnd>::Quarters sums;
  Block8<kEnd>::totals(block, bad, sums, BlockVectors<kEnd>());
  return lineTotals<kEnd>(sums);
}

template <LineEnd kEnd, std::size_t... kWord>
inline void putBits(const uint8x16_t* vectors, ByteBits<Block<kEnd, 8>>& bits,
                    std::index_sequence<kWord...> /*words*/) {
  (bits.template put<64 * kWord, 64>(Vector::bits64(vectors + 4 * kWord)), ...);
}

template <LineEnd kEnd, std::size_t... k>
inline std::uint64_t exactTotals(const unsigned char* block, uint8x16_t& misplaced,
                                 ByteBits<Block<kEnd, 8>>& nonDigits,
                                 std::index_sequence<k...> /*vectors*/) {
  constexpr std::size_t kWords = (Block8<kEnd>::kVectors + 3) / 4;
  uint8x16_t failing[4 * kWords] = {};
  const uint32x4_t groups[] = {exactBlockVector<kEnd, k>(block, misplaced, failing[k])...};
  putBits<kEnd>(failing, nonDigits, std::make_index_sequence<kWords>());
  typename Block8<kEnd>::Quarters sums{vdupq_n_u32(0), vdupq_n_u32(0), vdupq_n_u32(0)};
  (Block8<kEnd>::template addByQuad<k>(groups[k], sums), ...);
  return lineTotals<kEnd>(sums);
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

}  // namespace neon

struct Neon {
  using LineEnd = layout::LineEnd;
  static constexpr const char* kName = "neon";
  static constexpr std::size_t kBlockLines = 8;
  static constexpr bool kCountsBits = true;  // CNT
  // Each block is checked fast first (blockTotals), and only a refused one evaluated
  // exactly: instructions executed on 20000-line batches under qemu-user
  // (-singlestep -d exec, start-up included) 0.52x uniform, 0.55x CR LF,
  // 0.88x with a non-digit in one line in ten, the same with trailing
  // fields or mixed.
  static bool supported() { return true; }  // the AArch64 baseline

  // Bytes go non-zero where a byte is out of its range.
  using Failures = uint8x16_t;
  static bool failed(const uint8x16_t& failures) { return vmaxvq_u8(failures) != 0; }
  using Totals = std::uint64_t;

  // A block's eight line totals, one per byte, from the ten or eleven
  // vectors it lies in.
  template <LineEnd kEnd>
  static void blockTotals(const unsigned char* block, std::uint64_t& totals, uint8x16_t& failures) {
    totals = neon::blockTotals<kEnd>(block, failures);
  }

  static unsigned passMask(std::uint64_t totals) {
    return static_cast<unsigned>(neon::byteMultiplesOfTen(totals));
  }

  // The block read again byte by byte exact: whether its lines lie where
  // the block has them, and which hold non-digits.
  template <LineEnd kEnd>
  static int exactLines(const unsigned char* block, unsigned& nonDigits) {
    uint8x16_t misplaced = vdupq_n_u8(0);
    ByteBits<Block<kEnd, 8>> nonDigitBytes;
    const std::uint64_t totals =
        neon::exactTotals<kEnd>(block, misplaced, nonDigitBytes, neon::BlockVectors<kEnd>());
    if (vmaxvq_u8(misplaced) != 0) return -1;
    nonDigits = nonDigitBytes.lines();
    return neon::byteMultiplesOfTen(totals);
  }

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
