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

// A block is read as the 16-byte vectors it lies in: ten of eight 20-byte
// lines, ten and an 8-byte tail of eight 21-byte lines (read alone, so that
// no byte past the block is read, and zeros above it). Every byte's role
// (digit, doubled digit, separator, CR, LF) is fixed by its offset in the
// block; each byte is checked as one unsigned range (lineByteRange).
template <LineEnd kEnd>
using Block8 = Block<kEnd, 8>;
template <LineEnd kEnd>
inline constexpr std::size_t kBlockVectors = (Block8<kEnd>::kBytes + 15) / 16;
static_assert(Block8<LineEnd::kLf>::slotsFit() && Block8<LineEnd::kCrLf>::slotsFit());

template <LineEnd kEnd>
inline constexpr const auto& kBlock = kBlockTables<kEnd, 8, 16>;

// How vector k's group totals split between lines 0-3 and lines 4-7.
enum class Quads : unsigned char { kFirst, kSecond, kMixed };

template <LineEnd kEnd>
constexpr Quads quadsOf(std::size_t k) {
  bool first = true;
  bool second = true;
  for (std::size_t group = 4 * k; group < 4 * k + 4; ++group) {
    const int quad = Block8<kEnd>::groupQuad(group);
    if (quad == 1) first = false;
    if (quad == 0) second = false;
  }
  if (first) return Quads::kFirst;
  return second ? Quads::kSecond : Quads::kMixed;
}

template <LineEnd kEnd>
constexpr bool pairShiftsAreZero(std::size_t k) {
  for (std::size_t pair = 8 * k; pair < 8 * k + 8; ++pair) {
    if (kBlock<kEnd>.pairShift[pair] != 0) return false;
  }
  return true;
}

template <class Byte>
constexpr std::array<std::uint8_t, 16> perIndex(Byte byte) {
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(byte(i));
  return bytes;
}

// What a digit adds at a doubled place, by digit value, from the exact table.
inline constexpr auto kDoubledDigitSums =
    perIndex([](std::size_t value) { return value < 10 ? kDoubledContribution['0' + value] : 0; });
// Bit i of a byte lane: turns compare results into a bitmap.
inline constexpr std::array<std::uint8_t, 16> kBitOfLane = {1, 2, 4, 8, 16, 32, 64, 128,
                                                            1, 2, 4, 8, 16, 32, 64, 128};

using namespace lineWindows;

inline uint8x16_t load(const void* p) { return vld1q_u8(static_cast<const std::uint8_t*>(p)); }
inline uint8x16_t mask(const std::array<std::int8_t, 16>& bytes) { return load(bytes.data()); }

// Vector k of a block; zeros past the block's end.
template <LineEnd kEnd, std::size_t k>
inline uint8x16_t loadBlockVector(const unsigned char* block) {
  constexpr std::size_t kLeft = Block8<kEnd>::kBytes - 16 * k;
  if constexpr (kLeft >= 16) {
    return load(block + 16 * k);
  } else {
    static_assert(kLeft == 8, "the tail of a block is one 8-byte load");
    return vcombine_u8(vld1_u8(block + 16 * k), vdup_n_u8(0));
  }
}

// At digit places `shifted` is the digit's value; what it adds (0 elsewhere).
template <LineEnd kEnd, std::size_t k>
inline uint8x16_t contributions(uint8x16_t shifted) {
  const auto& c = kBlock<kEnd>;
  return vandq_u8(vbslq_u8(load(&c.doubled[16 * k]),
                           vqtbl1q_u8(load(kDoubledDigitSums.data()), shifted), shifted),
                  load(&c.digit[16 * k]));
}

// The totals of vector k's four 4-byte groups, each shifted to the byte of
// its line.
template <LineEnd kEnd, std::size_t k>
inline uint32x4_t groupTotals(uint8x16_t contribution) {
  const auto& c = kBlock<kEnd>;
  uint16x8_t pairs = vpaddlq_u8(contribution);
  if constexpr (!pairShiftsAreZero<kEnd>(k))
    pairs = vshlq_u16(pairs, vld1q_s16(&c.pairShift[8 * k]));
  return vshlq_u32(vpaddlq_u16(pairs), vreinterpretq_s32_u32(vld1q_u32(&c.groupShift[4 * k])));
}

// Vector k of a block: range failures go into `bad`; returns its group
// totals (meaningless when a byte fails).
template <LineEnd kEnd, std::size_t k>
inline uint32x4_t blockVector(const unsigned char* block, uint8x16_t& bad) {
  const auto& c = kBlock<kEnd>;
  const uint8x16_t shifted = vaddq_u8(loadBlockVector<kEnd, k>(block), load(&c.rangeStart[16 * k]));
  bad = vorrq_u8(bad, vqsubq_u8(shifted, load(&c.rangeLength[16 * k])));
  return groupTotals<kEnd, k>(contributions<kEnd, k>(shifted));
}

// Vector k of a block whose bytes may fail: the failures where no digit
// goes and the LFs where one does go into `misplaced`, the other failures
// (non-digits) into `nonDigits`; a failing byte adds nothing, so the group
// totals of the other lines hold.
template <LineEnd kEnd, std::size_t k>
inline uint32x4_t exactBlockVector(const unsigned char* block, uint8x16_t& misplaced,
                                   uint8x16_t& nonDigits) {
  const auto& c = kBlock<kEnd>;
  const uint8x16_t bytes = loadBlockVector<kEnd, k>(block);
  const uint8x16_t shifted = vaddq_u8(bytes, load(&c.rangeStart[16 * k]));
  const uint8x16_t failing =
      vtstq_u8(vqsubq_u8(shifted, load(&c.rangeLength[16 * k])), vdupq_n_u8(0xFF));
  const uint8x16_t digits = load(&c.digit[16 * k]);
  misplaced = vorrq_u8(misplaced, vorrq_u8(vbicq_u8(failing, digits),
                                           vandq_u8(vceqq_u8(bytes, vdupq_n_u8('\n')), digits)));
  nonDigits = vandq_u8(failing, digits);
  return groupTotals<kEnd, k>(vbicq_u8(contributions<kEnd, k>(shifted), failing));
}

// Vector k's group totals added to those of lines 0-3 or of lines 4-7.
template <LineEnd kEnd, std::size_t k>
inline void addByQuad(uint32x4_t groups, uint32x4_t& first, uint32x4_t& second) {
  constexpr Quads kQuads = quadsOf<kEnd>(k);
  if constexpr (kQuads == Quads::kFirst) {
    first = vaddq_u32(first, groups);
  } else if constexpr (kQuads == Quads::kSecond) {
    second = vaddq_u32(second, groups);
  } else {
    const uint32x4_t mask = vld1q_u32(&kBlock<kEnd>.firstQuad[4 * k]);
    first = vaddq_u32(first, vandq_u32(groups, mask));
    second = vaddq_u32(second, vbicq_u32(groups, mask));
  }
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

// One bit per byte of four vectors of all-ones or zero bytes: pairwise
// sums gather each 8-byte half into one byte of bits.
inline std::uint64_t bitsOf(const uint8x16_t* quarter) {
  const uint8x16_t bit = load(kBitOfLane.data());
  uint8x16_t sum = vpaddq_u8(vpaddq_u8(vandq_u8(quarter[0], bit), vandq_u8(quarter[1], bit)),
                             vpaddq_u8(vandq_u8(quarter[2], bit), vandq_u8(quarter[3], bit)));
  sum = vpaddq_u8(sum, sum);
  return vgetq_lane_u64(vreinterpretq_u64_u8(sum), 0);
}

// A block's eight line totals, one per byte, from its vectors' group
// totals: each line's groups add up in its own byte (a line totals at most
// 144), lines 0-3 in one word and 4-7 in the other.
template <LineEnd kEnd, std::size_t... k>
inline std::uint64_t quadTotals(const uint32x4_t* groups, std::index_sequence<k...> /*vectors*/) {
  uint32x4_t first = vdupq_n_u32(0);
  uint32x4_t second = vdupq_n_u32(0);
  (addByQuad<kEnd, k>(groups[k], first, second), ...);
  return static_cast<std::uint64_t>(vaddvq_u32(first)) | std::uint64_t{vaddvq_u32(second)} << 32;
}

template <LineEnd kEnd>
using BlockVectors = std::make_index_sequence<kBlockVectors<kEnd>>;

template <LineEnd kEnd, std::size_t... k>
inline std::uint64_t blockTotals(const unsigned char* block, uint8x16_t& bad,
                                 std::index_sequence<k...> vectors) {
  const uint32x4_t groups[] = {blockVector<kEnd, k>(block, bad)...};
  return quadTotals<kEnd>(groups, vectors);
}

template <LineEnd kEnd, std::size_t... kWord>
inline void putBits(const uint8x16_t* vectors, ByteBits<Block8<kEnd>>& bits,
                    std::index_sequence<kWord...> /*words*/) {
  (bits.template put<64 * kWord, 64>(bitsOf(vectors + 4 * kWord)), ...);
}

template <LineEnd kEnd, std::size_t... k>
inline std::uint64_t exactTotals(const unsigned char* block, uint8x16_t& misplaced,
                                 ByteBits<Block8<kEnd>>& nonDigits,
                                 std::index_sequence<k...> vectors) {
  constexpr std::size_t kWords = (kBlockVectors<kEnd> + 3) / 4;
  uint8x16_t failing[4 * kWords] = {};
  const uint32x4_t groups[] = {exactBlockVector<kEnd, k>(block, misplaced, failing[k])...};
  putBits<kEnd>(failing, nonDigits, std::make_index_sequence<kWords>());
  return quadTotals<kEnd>(groups, vectors);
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
    totals = neon::blockTotals<kEnd>(block, failures, neon::BlockVectors<kEnd>());
  }

  static unsigned passMask(std::uint64_t totals) {
    return static_cast<unsigned>(neon::byteMultiplesOfTen(totals));
  }

  // The block read again byte by byte exact: whether its lines lie where
  // the block has them, and which hold non-digits.
  template <LineEnd kEnd>
  static int exactLines(const unsigned char* block, unsigned& nonDigits) {
    uint8x16_t misplaced = vdupq_n_u8(0);
    ByteBits<neon::Block8<kEnd>> nonDigitBytes;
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

  // Bit i set when p[i] is an LF, for the 64 bytes at p.
  static std::uint64_t lfMask64(const unsigned char* p) {
    const uint8x16_t lf = vdupq_n_u8('\n');
    const uint8x16_t quarter[4] = {vceqq_u8(neon::load(p), lf), vceqq_u8(neon::load(p + 16), lf),
                                   vceqq_u8(neon::load(p + 32), lf),
                                   vceqq_u8(neon::load(p + 48), lf)};
    return neon::bitsOf(quarter);
  }

  template <class Generic, class... Args>
  [[gnu::noinline]] static auto compiled(Args... args) {
    return Generic::template run<Neon>(args...);
  }
};

}  // namespace cardcheck::isa

#endif  // CARDCHECK_AARCH64
