// The NEON implementation for AArch64, where NEON is the baseline: eight
// lines at a time, a block read as the ten 16-byte vectors it lies in, as
// the AVX2 implementation does with 32-byte ones. Uses card.hpp and
// isa/target.hpp; the masks come from the line layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "../card.hpp"
#include "target.hpp"

#if CARDCHECK_AARCH64

namespace cardcheck::isa {

namespace neon {

inline constexpr std::size_t kBlockVectors = 10;
inline constexpr std::size_t kBlockBytes = 16 * kBlockVectors;
static_assert(kBlockBytes == 8 * kUniformLineLength, "eight lines fill the ten vectors");
static_assert(4 * kUniformLineLength == 5 * 16, "lines 0-3 fill the first five vectors");

// Every byte's role (digit, doubled digit, separator, LF) is fixed by its
// offset in the block; each byte is checked as one unsigned range
// (uniformByteRange).
struct BlockConstants {
  std::array<std::uint8_t, kBlockBytes> rangeStart{};
  std::array<std::uint8_t, kBlockBytes> rangeLength{};
  std::array<std::uint8_t, kBlockBytes> doubled{};
  std::array<std::uint8_t, kBlockBytes> digit{};
  // Where the total of each 4-byte group goes: byte (line % 4) of a word.
  std::array<std::int32_t, kBlockBytes / 4> groupShift{};
};

inline constexpr BlockConstants kBlock = [] {
  BlockConstants constants;
  for (std::size_t at = 0; at < kBlockBytes; ++at) {
    const std::size_t offset = at % kUniformLineLength;
    const ByteRange range = uniformByteRange(offset);
    constants.rangeStart[at] = static_cast<std::uint8_t>(256 - range.start);
    constants.rangeLength[at] = static_cast<std::uint8_t>(range.length);
    constants.doubled[at] = layout::isDoubled(offset) ? 0xFF : 0;
    constants.digit[at] = layout::isDigitPlace(offset) ? 0xFF : 0;
  }
  for (std::size_t group = 0; group < kBlockBytes / 4; ++group) {
    constants.groupShift[group] = static_cast<std::int32_t>(groupTotalShift(group));
  }
  return constants;
}();

template <class Byte>
constexpr std::array<std::uint8_t, 16> perIndex(Byte byte) {
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(byte(i));
  return bytes;
}

// What a digit adds at a doubled place, by digit value, from the exact table.
inline constexpr auto kDoubledDigitSums =
    perIndex([](std::size_t value) { return value < 10 ? kDoubledContribution['0' + value] : 0; });
// x % 10 == 0 for a byte x = 16h + l is (6h + l) % 10 == 0.
inline constexpr auto kSixTimesHighMod10 = perIndex([](std::size_t h) { return 6 * h % 10; });
inline constexpr auto kLowComplementMod10 =
    perIndex([](std::size_t l) { return (10 - l % 10) % 10; });
// Bit i of a byte lane: turns compare results into a bitmap.
inline constexpr std::array<std::uint8_t, 16> kBitOfLane = {1, 2, 4, 8, 16, 32, 64, 128,
                                                            1, 2, 4, 8, 16, 32, 64, 128};

using namespace lineWindows;

inline uint8x16_t load(const void* p) { return vld1q_u8(static_cast<const std::uint8_t*>(p)); }
inline uint8x16_t mask(const std::array<std::int8_t, 16>& bytes) { return load(bytes.data()); }

// Vector k of a block: range failures go into `bad`; returns the totals of
// its four 4-byte groups, each shifted to the byte of its line.
inline uint32x4_t blockVector(const unsigned char* block, std::size_t k, uint8x16_t& bad) {
  const uint8x16_t shifted = vaddq_u8(load(block + 16 * k), load(&kBlock.rangeStart[16 * k]));
  bad = vorrq_u8(bad, vqsubq_u8(shifted, load(&kBlock.rangeLength[16 * k])));
  // At digit places `shifted` is the digit's value.
  const uint8x16_t contribution =
      vandq_u8(vbslq_u8(load(&kBlock.doubled[16 * k]),
                        vqtbl1q_u8(load(kDoubledDigitSums.data()), shifted), shifted),
               load(&kBlock.digit[16 * k]));
  const uint32x4_t groups = vpaddlq_u16(vpaddlq_u8(contribution));
  return vshlq_u32(groups, vld1q_s32(&kBlock.groupShift[4 * k]));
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

}  // namespace neon

struct Neon {
  static constexpr const char* kName = "neon";
  static constexpr std::size_t kBlockLines = 8;
  static bool supported() { return true; }  // the AArch64 baseline

  static int uniformBlock(const unsigned char* block) {
    static_assert(kBlockLines * kUniformLineLength == neon::kBlockBytes);
    uint8x16_t bad = vdupq_n_u8(0);
    // Each line's groups add up in its own byte (a line totals at most 144):
    // lines 0-3 in the first five vectors, 4-7 in the other five.
    uint32x4_t low = vdupq_n_u32(0);
    uint32x4_t high = vdupq_n_u32(0);
    for (std::size_t k = 0; k < neon::kBlockVectors / 2; ++k) {
      low = vaddq_u32(low, neon::blockVector(block, k, bad));
    }
    for (std::size_t k = neon::kBlockVectors / 2; k < neon::kBlockVectors; ++k) {
      high = vaddq_u32(high, neon::blockVector(block, k, bad));
    }
    if (vmaxvq_u8(bad) != 0) return -1;
    const std::uint64_t bytes =
        static_cast<std::uint64_t>(vaddvq_u32(low)) | std::uint64_t{vaddvq_u32(high)} << 32;
    const uint8x8_t totals = vcreate_u8(bytes);
    const uint8x8_t pass = vceq_u8(
        vqtbl1_u8(neon::load(neon::kSixTimesHighMod10.data()), vshr_n_u8(totals, 4)),
        vqtbl1_u8(neon::load(neon::kLowComplementMod10.data()), vand_u8(totals, vdup_n_u8(0x0F))));
    return static_cast<int>(vaddv_u8(vand_u8(pass, vld1_u8(neon::kBitOfLane.data()))));
  }

  // Lines whose digit places hold other bytes go through the table path,
  // those of `care` only.
  static unsigned anyShapeLines(const unsigned char* base, const std::uint32_t* starts,
                                unsigned care) {
    unsigned mask = 0;
    for (unsigned line = 0; line < kBlockLines; ++line) {
      if ((care >> line & 1U) == 0) continue;
      const unsigned char* text = base + starts[line];
      uint8x16_t bad = vdupq_n_u8(0);
      const uint8x16_t sum =
          vaddq_u8(neon::windowContributions(neon::load(text), neon::mask(neon::kHeadDigits),
                                             neon::mask(neon::kHeadDoubled), bad),
                   neon::windowContributions(neon::load(text + neon::kTailStart),
                                             neon::mask(neon::kTailDigits),
                                             neon::mask(neon::kTailDoubled), bad));
      const bool passed = vmaxvq_u8(bad) == 0 ? vaddvq_u8(sum) % 10 == 0 : cardPasses(text);
      mask |= static_cast<unsigned>(passed) << line;
    }
    return mask;
  }

  // Bit i set when p[i] is an LF, for the 64 bytes at p.
  static std::uint64_t lfMask64(const unsigned char* p) {
    const uint8x16_t lf = vdupq_n_u8('\n');
    const uint8x16_t bit = neon::load(neon::kBitOfLane.data());
    uint8x16_t quarter[4];
    for (std::size_t i = 0; i < 4; ++i) {
      quarter[i] = vandq_u8(vceqq_u8(neon::load(p + 16 * i), lf), bit);
    }
    // Pairwise sums gather each 8-byte half into one byte of bits.
    uint8x16_t sum =
        vpaddq_u8(vpaddq_u8(quarter[0], quarter[1]), vpaddq_u8(quarter[2], quarter[3]));
    sum = vpaddq_u8(sum, sum);
    return vgetq_lane_u64(vreinterpretq_u64_u8(sum), 0);
  }

  template <class Generic, class... Args>
  static auto compiled(Args... args) {
    return Generic::template run<Neon>(args...);
  }
};

}  // namespace cardcheck::isa

#endif  // CARDCHECK_AARCH64
