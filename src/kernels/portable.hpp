// The portable implementation: plain C++ for every architecture, eight bytes
// at a time in 64-bit words, so that machines without a vector
// implementation here still beat a byte-at-a-time scan. Uses card.hpp only;
// scan.hpp composes its primitives into the scanning loop.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "../card.hpp"
#include "block.hpp"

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
// ('0'..'9' at digit places, exactly CR or LF at the line end). A separator
// may be anything but LF: t = byte ^ LF must not be zero, that is t - 1
// must not borrow. Bytes in range never carry or borrow into the next one,
// so the lowest failing byte of a word is always seen, which is all a
// word's verdict needs. Bytes of no role are left alone (0 added and
// subtracted).
struct WordMasks {
  std::uint64_t flip = 0;
  std::uint64_t subtract = 0;
  std::uint64_t add = 0;
  std::uint64_t rangeTop = 0;      // top bit at digit places and the line end
  std::uint64_t separatorTop = 0;  // top bit at separator places
  std::uint64_t digits = 0;        // 0xFF at digit places
  std::uint64_t doubled = 0;       // 0xFF at doubled digit places
};

// The masks of the eight bytes from offset `from` of lines of `end` laid
// end to end, leaving out those before `firstCounted` and from `lastCounted`
// on; `wholeLine` false checks only the digit places.
constexpr WordMasks wordMasks(layout::LineEnd end, std::size_t from, std::size_t firstCounted,
                              std::size_t lastCounted, bool wholeLine) {
  WordMasks masks;
  for (std::size_t k = 0; k < 8; ++k) {
    if (from + k < firstCounted || from + k >= lastCounted) continue;
    const std::size_t at = (from + k) % layout::lineLength(end);
    const auto put = [k](std::uint64_t& mask, unsigned bits) {
      mask |= std::uint64_t{bits} << (8 * k);
    };
    const ByteRange range = lineByteRange(end, at);
    if (layout::isDigitPlace(at)) {
      put(masks.digits, 0xFF);
      if (layout::isDoubled(at)) put(masks.doubled, 0xFF);
    } else if (!wholeLine) {
      continue;
    }
    if (range.length == 254) {  // a separator: anything but LF
      put(masks.flip, '\n');
      put(masks.subtract, 1);
      put(masks.separatorTop, 0x80);
    } else {
      put(masks.subtract, range.start);
      put(masks.add, 0x7F - (range.start + range.length));
      put(masks.rangeTop, 0x80);
    }
  }
  return masks;
}

constexpr WordMasks wordMasks(std::size_t from, std::size_t firstCounted, bool wholeLine) {
  return wordMasks(layout::LineEnd::kLf, from, firstCounted, SIZE_MAX, wholeLine);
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
inline constexpr std::array<std::size_t, 3> kLineWordStarts = {0, 8, layout::kUniformLength - 8};
inline constexpr std::array<WordMasks, 3> kLineMasks = {
    wordMasks(0, 0, false), wordMasks(8, 0, false),
    wordMasks(layout::kUniformLength - 8, 16, false)};

inline unsigned digitTotal(const unsigned char* line, std::uint64_t& bad) {
  std::uint64_t sum = 0;
  for (std::size_t word = 0; word < kLineWordStarts.size(); ++word) {
    sum += wordContributions(loadWord(line + kLineWordStarts[word]), kLineMasks[word], bad);
  }
  return byteSum(sum);
}

// A block of four lines is read as the words it lies in (ten of 20-byte
// lines; ten and a 4-byte tail of 21-byte ones, read alone, so that no byte
// past the block is read); a word across two lines gives its low bytes to
// one and its high bytes to the next.
inline constexpr std::size_t kBlockLines = 4;
template <layout::LineEnd kEnd>
using Block4 = Block<kEnd, kBlockLines>;
template <layout::LineEnd kEnd>
inline constexpr std::size_t kBlockWords = (Block4<kEnd>::kBytes + 7) / 8;
template <layout::LineEnd kEnd>
inline constexpr auto kBlockMasks = [] {
  std::array<WordMasks, kBlockWords<kEnd>> masks{};
  for (std::size_t word = 0; word < masks.size(); ++word) {
    masks[word] = wordMasks(kEnd, 8 * word, 0, Block4<kEnd>::kBytes, true);
  }
  return masks;
}();

// Eight bytes of a block as one word (loadWord), zeros past its end.
template <layout::LineEnd kEnd, std::size_t kWord>
[[gnu::always_inline]] inline std::uint64_t loadBlockWord(const unsigned char* block) {
  constexpr std::size_t kLeft = Block4<kEnd>::kBytes - 8 * kWord;
  if constexpr (kLeft >= 8) {
    return loadWord(block + 8 * kWord);
  } else {
    std::uint64_t word = 0;
    std::memcpy(&word, block + 8 * kWord, kLeft);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word;
  }
}

// The top bit of each byte of x that is zero, exactly (no borrow crosses
// bytes).
constexpr std::uint64_t zeroBytes(std::uint64_t x) {
  const std::uint64_t low = everyByte(0x7F);
  return ~(((x & low) + low) | x) & kTopBits;
}

// The word as the byte vector the shared algorithms are written over: a
// found byte is its top bit.
struct Vector {
  static constexpr std::size_t kBytes = 8;
  using Bytes = std::uint64_t;
  static std::uint64_t load(const unsigned char* p) { return loadWord(p); }
  template <char kByte>
  static std::uint64_t equal(std::uint64_t word) {
    return zeroBytes(word ^ everyByte(kByte));
  }
  // Bit 8k goes to bit 56 + k; no two products share a bit, so nothing
  // carries.
  static std::uint64_t bits64(const std::uint64_t* found) {
    std::uint64_t bits = 0;
    for (std::size_t word = 0; word < 8; ++word) {
      bits |= (((found[word] >> 7) * 0x0102040810204080) >> 56) << (8 * word);
    }
    return bits;
  }
};

#define CARDCHECK_VECTOR_TARGET
#include "vector_algorithms.hpp"
#undef CARDCHECK_VECTOR_TARGET

}  // namespace portable

struct Portable {
  static constexpr const char* kName = "portable";
  static constexpr std::size_t kBlockLines = portable::kBlockLines;
  // Counted in the word: a compiler for a target without the instruction
  // calls its runtime for each count.
  static constexpr bool kCountsBits = false;
  // Each block is checked fast first (blockTotals), and only one with a byte out of its
  // range evaluated exactly: 1M lines took 23% fewer instructions uniform
  // (109.0 to 84.3 million, callgrind), 21% fewer with CR LF, 2% fewer with
  // a non-digit in one line in ten, the same with trailing fields or mixed.
  static bool supported() { return true; }

  // Top bits set where a byte is out of its range.
  using Failures = std::uint64_t;
  static bool failed(std::uint64_t failures) { return failures != 0; }

  // A block's line sums, a byte per digit in each (byteSum adds them up).
  using Totals = std::array<std::uint64_t, kBlockLines>;

  template <layout::LineEnd kEnd>
  [[gnu::always_inline]] static void blockTotals(const unsigned char* block, Totals& sums,
                                                 std::uint64_t& failures) {
    sums = {};
    addWords<kEnd>(block, sums, failures, std::make_index_sequence<portable::kBlockWords<kEnd>>());
  }

  [[gnu::always_inline]] static unsigned passMask(const Totals& sums) {
    unsigned mask = 0;
    for (std::size_t line = 0; line < kBlockLines; ++line) {
      mask |= static_cast<unsigned>(portable::kMultipleOfTen[portable::byteSum(sums[line])])
              << line;
    }
    return mask;
  }

  // The block read again exact: whether its line ends are where the block
  // has them (each byte compared on its own, as a range check may borrow
  // across bytes after a failing one), then each line on its own.
  template <layout::LineEnd kEnd>
  static int exactLines(const unsigned char* block, unsigned& nonDigits) {
    if (!endsInPlace<kEnd>(block, std::make_index_sequence<portable::kBlockWords<kEnd>>())) {
      return -1;
    }
    constexpr std::size_t kLength = portable::Block4<kEnd>::kLineLength;
    unsigned mask = 0;
    unsigned lines = 0;
    for (unsigned line = 0; line < kBlockLines; ++line) {
      std::uint64_t bad = 0;
      const unsigned total = portable::digitTotal(block + line * kLength, bad);
      // A line with non-digits may total past the table; the tables decide it.
      mask |= static_cast<unsigned>(portable::kMultipleOfTen[bad == 0 ? total : 0]) << line;
      lines |= static_cast<unsigned>(bad != 0) << line;
    }
    nonDigits = lines;
    return static_cast<int>(mask);
  }

  // A line of any shape, as three words.
  static bool digitsPass(const unsigned char* line, std::uint64_t& failures) {
    const unsigned total = portable::digitTotal(line, failures);
    // A line with non-digits may total past the table.
    return portable::kMultipleOfTen[failures == 0 ? total : 0] != 0;
  }

  static std::uint64_t lfMask64(const unsigned char* p) { return portable::lfMask64(p); }

  // Each word of the block with its masks and lines known at compile time.
  // Forced inline, with block: at -O2 they stayed calls, the sums went
  // through memory and the scan took 1.3 times as long.
  template <layout::LineEnd kEnd, std::size_t kWord>
  [[gnu::always_inline]] static void addWord(const unsigned char* block,
                                             std::array<std::uint64_t, kBlockLines>& sums,
                                             std::uint64_t& bad) {
    using B = portable::Block4<kEnd>;
    constexpr portable::WordMasks kMasks = portable::kBlockMasks<kEnd>[kWord];
    constexpr std::size_t kFirst = 8 * kWord / B::kLineLength;
    constexpr std::size_t kLast = (std::min(8 * kWord + 8, B::kBytes) - 1) / B::kLineLength;
    const std::uint64_t bytes =
        portable::wordContributions(portable::loadBlockWord<kEnd, kWord>(block), kMasks, bad);
    if constexpr (kFirst == kLast) {
      sums[kFirst] += bytes;
    } else {
      // The bytes of the later line, from kSplit on.
      constexpr std::size_t kSplit = 8 * (kLast * B::kLineLength - 8 * kWord);
      static_assert(kLast == kFirst + 1 && kSplit > 0 && kSplit < 64);
      sums[kFirst] += bytes & ((std::uint64_t{1} << kSplit) - 1);
      sums[kLast] += bytes >> kSplit;
    }
  }

  template <layout::LineEnd kEnd, std::size_t... kWords>
  [[gnu::always_inline]] static void addWords(const unsigned char* block,
                                              std::array<std::uint64_t, kBlockLines>& sums,
                                              std::uint64_t& bad,
                                              std::index_sequence<kWords...> /*words*/) {
    (addWord<kEnd, kWords>(block, sums, bad), ...);
  }

  // Whether word kWord of a block has its LFs exactly at the line ends and
  // its CRs where they go.
  template <layout::LineEnd kEnd, std::size_t kWord>
  static bool endInPlace(const unsigned char* block) {
    using B = portable::Block4<kEnd>;
    const auto topBitsAt = [](auto wanted) {
      std::uint64_t bits = 0;
      for (std::size_t k = 0; k < 8; ++k) {
        const std::size_t at = 8 * kWord + k;
        if (at < B::kBytes && wanted(at % B::kLineLength)) bits |= std::uint64_t{0x80} << (8 * k);
      }
      return bits;
    };
    constexpr std::uint64_t kLfs =
        topBitsAt([](std::size_t offset) { return offset == B::kLineLength - 1; });
    constexpr std::uint64_t kCrs = topBitsAt(
        [](std::size_t offset) { return offset >= kReadWidth && offset < B::kLineLength - 1; });
    const std::uint64_t word = portable::loadBlockWord<kEnd, kWord>(block);
    const std::uint64_t lfs = portable::zeroBytes(word ^ portable::everyByte('\n'));
    const std::uint64_t crs = portable::zeroBytes(word ^ portable::everyByte('\r'));
    return lfs == kLfs && (crs & kCrs) == kCrs;
  }

  template <layout::LineEnd kEnd, std::size_t... kWords>
  static bool endsInPlace(const unsigned char* block, std::index_sequence<kWords...> /*words*/) {
    return (endInPlace<kEnd, kWords>(block) && ...);
  }

  // Runs code written for any instruction set compiled for this one.
  template <class Generic, class... Args>
  [[gnu::noinline]] static auto compiled(Args... args) {
    return Generic::template run<Portable>(args...);
  }
};

}  // namespace cardcheck::isa
