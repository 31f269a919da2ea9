// The portable implementation: plain C++ for every architecture, eight bytes
// at a time in 64-bit words, so that machines without a vector
// implementation here still beat a byte-at-a-time scan. Uses card.hpp only;
// scan.hpp composes its primitives into the scanning loop.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "../card.hpp"

namespace cardcheck::isa {

namespace portable {

inline constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t everyByte(std::uint8_t byte) { return kOnes * byte; }
inline constexpr std::uint64_t kTopBits = everyByte(0x80);

// Eight bytes as one word, p[k] in bits 8k..8k+7 whatever the byte order,
// so that the masks below mean the same everywhere.
inline std::uint64_t loadWord(const unsigned char* p) {
  std::uint64_t word = 0;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// Each byte is checked as a range: t = byte ^ flip, then t - low and
// t + (0x7F - high) keep their top bits clear exactly when low <= t <= high
// ('0'..'9' at digit places, exactly LF at the LF). A separator may be
// anything but LF: t = byte ^ LF must not be zero, that is t - 1 must not
// borrow. Bytes in range never carry or borrow into the next one, so the
// lowest failing byte of a word is always seen, which is all a word's
// verdict needs. Bytes of no role are left alone (0 added and subtracted).
struct WordMasks {
  std::uint64_t flip = 0;
  std::uint64_t subtract = 0;
  std::uint64_t add = 0;
  std::uint64_t rangeTop = 0;      // top bit at digit places and the LF
  std::uint64_t separatorTop = 0;  // top bit at separator places
  std::uint64_t digits = 0;        // 0xFF at digit places
  std::uint64_t doubled = 0;       // 0xFF at doubled digit places
};

// The masks of the eight bytes from offset `from` of uniform lines laid end
// to end, leaving out those before `firstCounted`; `wholeLine` false checks
// only the digit places.
constexpr WordMasks wordMasks(std::size_t from, std::size_t firstCounted, bool wholeLine) {
  WordMasks masks;
  for (std::size_t k = 0; k < 8; ++k) {
    if (from + k < firstCounted) continue;
    const std::size_t at = (from + k) % kUniformLineLength;
    const auto put = [k](std::uint64_t& mask, unsigned bits) {
      mask |= std::uint64_t{bits} << (8 * k);
    };
    if (layout::isDigitPlace(at)) {
      put(masks.subtract, '0');
      put(masks.add, 0x7F - '9');
      put(masks.rangeTop, 0x80);
      put(masks.digits, 0xFF);
      if (layout::isDoubled(at)) put(masks.doubled, 0xFF);
    } else if (!wholeLine) {
      continue;
    } else if (at == kReadWidth) {
      put(masks.subtract, '\n');
      put(masks.add, 0x7F - '\n');
      put(masks.rangeTop, 0x80);
    } else {
      put(masks.flip, '\n');
      put(masks.subtract, 1);
      put(masks.separatorTop, 0x80);
    }
  }
  return masks;
}

// What the total of a line is taken modulo ten as: a digit d adds d at a
// plain place and 2d - 9 (2d >= 10) or 2d at a doubled one, and -9 is 1
// modulo 10, so 2d + (d >= 5) serves at a doubled place.
static_assert([] {
  for (int d = 0; d < 10; ++d) {
    if (kPlainContribution['0' + d] != d) return false;
    if (kDoubledContribution['0' + d] != 2 * d - (d >= 5 ? 9 : 0)) return false;
  }
  return true;
}());

// What the digits of one word add modulo ten, a byte each (at most 19). Top
// bits go into `bad` when a byte is out of its range; the bytes returned are
// then meaningless.
inline std::uint64_t wordContributions(std::uint64_t word, const WordMasks& masks,
                                       std::uint64_t& bad) {
  const std::uint64_t flipped = word ^ masks.flip;
  const std::uint64_t below = flipped - masks.subtract;
  bad |=
      ((below | (flipped + masks.add)) & masks.rangeTop) | (below & ~flipped & masks.separatorTop);
  const std::uint64_t value = below & masks.digits;
  const std::uint64_t doubled = value & masks.doubled;
  // 1 in each byte whose doubled digit is 5 or more (d + 3 reaches 8).
  const std::uint64_t twoDigits = ((doubled + everyByte(3)) >> 3) & kOnes;
  return value + doubled + twoDigits;
}

// The sum of a word's bytes, when it is below 256.
constexpr unsigned byteSum(std::uint64_t bytes) {
  return static_cast<unsigned>((bytes * kOnes) >> 56);
}

// A line's total taken so is at most 8 * 19 + 8 * 9 = 224: a byte, and an
// index into the table of multiples of ten.
inline constexpr unsigned kMaxTotal = 8 * 19 + 8 * 9;
inline constexpr auto kMultipleOfTen = [] {
  std::array<std::uint8_t, kMaxTotal + 1> table{};
  for (std::size_t total = 0; total < table.size(); total += 10) table[total] = 1;
  return table;
}();

// A line of any shape is read as three words: offsets 0..7, 8..15 and
// 12..19, the last counting only 16..19; only its digit places are checked.
inline constexpr std::array<std::size_t, 3> kLineWordStarts = {0, 8, kUniformLineLength - 8};
inline constexpr std::array<WordMasks, 3> kLineMasks = {
    wordMasks(0, 0, false), wordMasks(8, 0, false), wordMasks(kUniformLineLength - 8, 16, false)};

inline unsigned digitTotal(const unsigned char* line, std::uint64_t& bad) {
  std::uint64_t sum = 0;
  for (std::size_t word = 0; word < kLineWordStarts.size(); ++word) {
    sum += wordContributions(loadWord(line + kLineWordStarts[word]), kLineMasks[word], bad);
  }
  return byteSum(sum);
}

// A block of four uniform lines is read as the ten words it lies in; a word
// across two lines gives its low half to one and its high half to the next.
inline constexpr std::size_t kBlockLines = 4;
inline constexpr std::size_t kBlockWords = kBlockLines * kUniformLineLength / 8;
static_assert(kBlockWords * 8 == kBlockLines * kUniformLineLength);
static_assert(kUniformLineLength % 4 == 0, "a line starts at a word or half a word");
inline constexpr auto kBlockMasks = [] {
  std::array<WordMasks, kBlockWords> masks{};
  for (std::size_t word = 0; word < kBlockWords; ++word) masks[word] = wordMasks(8 * word, 0, true);
  return masks;
}();

// The top bit of each byte of x that is zero, exactly (no borrow crosses
// bytes).
constexpr std::uint64_t zeroBytes(std::uint64_t x) {
  const std::uint64_t low = everyByte(0x7F);
  return ~(((x & low) + low) | x) & kTopBits;
}

}  // namespace portable

struct Portable {
  static constexpr const char* kName = "portable";
  static constexpr std::size_t kBlockLines = portable::kBlockLines;
  static bool supported() { return true; }

  // A block of kBlockLines uniform lines (20 bytes each, all readable): -1
  // when any of them is not of the uniform shape (a non-digit where a digit
  // goes, no LF at offset 19, or an LF anywhere else), otherwise a mask whose
  // bit i is set when line i passes.
  [[gnu::always_inline]] static int uniformBlock(const unsigned char* block) {
    std::uint64_t bad = 0;
    std::array<std::uint64_t, kBlockLines> sums{};
    addWords(block, sums, bad, std::make_index_sequence<portable::kBlockWords>());
    if (bad != 0) return -1;
    int mask = 0;
    for (std::size_t line = 0; line < kBlockLines; ++line) {
      mask |= portable::kMultipleOfTen[portable::byteSum(sums[line])] << line;
    }
    return mask;
  }

  // Lines of any shape: the verdicts of kBlockLines card lines at
  // base + starts[i], each with 20 readable bytes and any bytes at all: bit i
  // set when line i passes. Bits outside `care` may be wrong: those lines'
  // verdicts are decided otherwise. Lines with a non-digit at a digit place
  // go through the exact tables.
  static unsigned anyShapeLines(const unsigned char* base, const std::uint32_t* starts,
                                unsigned care) {
    unsigned mask = 0;
    for (unsigned line = 0; line < kBlockLines; ++line) {
      if ((care >> line & 1U) == 0) continue;
      const unsigned char* text = base + starts[line];
      std::uint64_t bad = 0;
      const unsigned total = portable::digitTotal(text, bad);
      const bool passed = bad == 0 ? portable::kMultipleOfTen[total] != 0 : cardPasses(text);
      mask |= static_cast<unsigned>(passed) << line;
    }
    return mask;
  }

  // Bit i set when p[i] is an LF, for the 64 bytes at p.
  static std::uint64_t lfMask64(const unsigned char* p) {
    std::uint64_t mask = 0;
    for (std::size_t word = 0; word < 8; ++word) {
      const std::uint64_t lfs =
          portable::zeroBytes(portable::loadWord(p + 8 * word) ^ portable::everyByte('\n'));
      // Bit 8k goes to bit 56 + k; no two products share a bit, so nothing
      // carries.
      mask |= (((lfs >> 7) * 0x0102040810204080) >> 56) << (8 * word);
    }
    return mask;
  }

  // Each word of the block with its masks and lines known at compile time.
  // Forced inline, with uniformBlock: at -O2 they stayed calls, the sums
  // went through memory and the scan took 1.3 times as long.
  template <std::size_t kWord>
  [[gnu::always_inline]] static void addWord(const unsigned char* block,
                                             std::array<std::uint64_t, kBlockLines>& sums,
                                             std::uint64_t& bad) {
    constexpr portable::WordMasks kMasks = portable::kBlockMasks[kWord];
    constexpr std::size_t kFirst = 8 * kWord / kUniformLineLength;
    constexpr std::size_t kLast = (8 * kWord + 7) / kUniformLineLength;
    const std::uint64_t bytes =
        portable::wordContributions(portable::loadWord(block + 8 * kWord), kMasks, bad);
    if constexpr (kFirst == kLast) {
      sums[kFirst] += bytes;
    } else {
      sums[kFirst] += bytes & 0xFFFFFFFF;
      sums[kLast] += bytes >> 32;
    }
  }

  template <std::size_t... kWords>
  [[gnu::always_inline]] static void addWords(const unsigned char* block,
                                              std::array<std::uint64_t, kBlockLines>& sums,
                                              std::uint64_t& bad,
                                              std::index_sequence<kWords...> /*words*/) {
    (addWord<kWords>(block, sums, bad), ...);
  }

  // Runs code written for any instruction set compiled for this one.
  template <class Generic, class... Args>
  static auto compiled(Args... args) {
    return Generic::template run<Portable>(args...);
  }
};

}  // namespace cardcheck::isa
