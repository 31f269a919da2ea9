// What the block implementations share: a block of card lines of one shape
// (19 characters and the same line end each) laid end to end, every byte's
// role derived from the line layout in card.hpp; where vector code adds up
// each line's total; one bit per byte of a block; the lines that non-digits
// send to the exact table path. Uses card.hpp only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "../card.hpp"
#include "lanes.hpp"

namespace cardcheck::isa {

template <layout::LineEnd kEnd, std::size_t kLines>
struct Block {
  static constexpr layout::LineEnd kLineEnd = kEnd;
  static constexpr std::size_t kLineCount = kLines;
  static constexpr std::size_t kLineLength = layout::lineLength(kEnd);
  static constexpr std::size_t kBytes = kLines * kLineLength;
  static_assert(kLines <= 8, "pass masks of a block fit in a byte");

  // The role of byte `at` of the block. Vector code reads zeros past the
  // block's end: there, no byte has a role and every value is in range.
  static constexpr bool isDigitPlace(std::size_t at) {
    return at < kBytes && layout::isDigitPlace(at % kLineLength);
  }
  static constexpr bool isDoubled(std::size_t at) {
    return at < kBytes && layout::isDoubled(at % kLineLength);
  }
  static constexpr ByteRange range(std::size_t at) {
    return at < kBytes ? lineByteRange(kEnd, at % kLineLength) : ByteRange{0, 255};
  }

  // The first and the last line with a digit place among bytes
  // [from, from + count); kLines for both when there is none.
  struct Lines {
    std::size_t first = kLines;
    std::size_t last = kLines;
  };
  static constexpr Lines digitLines(std::size_t from, std::size_t count) {
    Lines lines;
    for (std::size_t at = from; at < from + count; ++at) {
      if (!isDigitPlace(at)) continue;
      if (lines.first == kLines) lines.first = at / kLineLength;
      lines.last = at / kLineLength;
    }
    return lines;
  }

  // Vector code adds the digits' contributions up in 16-bit pairs, then in
  // 4-byte groups, and each line's total into byte (line % 4) of its
  // groups, so that four lines add up in one 32-bit word without carries
  // (a line totals at most 144). A pair never holds digits of two lines
  // (the line end lies between them); a group may: with 21-byte lines, the
  // last digit of line 4k + 2 and the first of line 4k + 3. A group of one
  // line is shifted to its byte; in a group of two, each pair is multiplied
  // by 1 or 256 (the low bit of its line's byte) and the group shifted by 0
  // or 16 bits (the high bit, which two such lines share).
  static constexpr std::size_t slotOf(std::size_t line) { return line % 4; }
  static constexpr bool groupShared(std::size_t group) {
    const Lines lines = digitLines(4 * group, 4);
    return lines.first != lines.last;
  }
  static constexpr unsigned pairWeight(std::size_t pair) {
    if (!groupShared(pair / 2)) return 1;
    const Lines lines = digitLines(2 * pair, 2);
    return lines.first != kLines && slotOf(lines.first) % 2 == 1 ? 256 : 1;
  }
  static constexpr unsigned groupShift(std::size_t group) {
    const Lines lines = digitLines(4 * group, 4);
    if (lines.first == kLines) return 0;
    return static_cast<unsigned>(groupShared(group) ? 16 * (slotOf(lines.first) / 2)
                                                    : 8 * slotOf(lines.first));
  }
  // Which four lines a group's total belongs to: 0 for lines 0..3, 1 for
  // 4..7, -1 for a group without digits.
  static constexpr int groupQuad(std::size_t group) {
    const Lines lines = digitLines(4 * group, 4);
    return lines.first == kLines ? -1 : static_cast<int>(lines.first / 4);
  }
  static constexpr bool slotsFit() {
    for (std::size_t pair = 0; 2 * pair < kBytes; ++pair) {
      const Lines lines = digitLines(2 * pair, 2);
      if (lines.first != lines.last) return false;
    }
    for (std::size_t group = 0; 4 * group < kBytes; ++group) {
      const Lines lines = digitLines(4 * group, 4);
      if (!groupShared(group)) continue;
      if (lines.last != lines.first + 1 || lines.first / 4 != lines.last / 4 ||
          slotOf(lines.first) / 2 != slotOf(lines.last) / 2) {
        return false;
      }
    }
    return true;
  }
};

// The per-byte tables of a block of kLines lines of kEnd, padded to whole
// vectors of kVectorBytes (zeros past the block: no role, every value in
// range), for the vector implementations that read a block as the vectors
// it lies in. Each takes the forms its instructions want.
template <layout::LineEnd kEnd, std::size_t kLines, std::size_t kVectorBytes>
struct BlockTables {
  using B = Block<kEnd, kLines>;
  static constexpr std::size_t kVectors = (B::kBytes + kVectorBytes - 1) / kVectorBytes;
  static constexpr std::size_t kBytes = kVectors * kVectorBytes;
  // Each byte is checked as one unsigned range (lineByteRange):
  // (byte + rangeStart) mod 256 <= rangeLength.
  alignas(64) std::array<std::uint8_t, kBytes> rangeStart{};
  alignas(64) std::array<std::uint8_t, kBytes> rangeLength{};
  // All ones at doubled digit places, and at digit places; 1 at digit
  // places, as a weight.
  alignas(64) std::array<std::uint8_t, kBytes> doubled{};
  alignas(64) std::array<std::uint8_t, kBytes> digit{};
  alignas(64) std::array<std::uint8_t, kBytes> digitWeight{};
  // All ones where the LF of a line goes, and where its CR goes.
  alignas(64) std::array<std::uint8_t, kBytes> lfPlace{};
  alignas(64) std::array<std::uint8_t, kBytes> crPlace{};
  // Where the total of each pair and each 4-byte group goes (Block): a
  // pair's weight of 1 or 256, and a group's shift.
  alignas(64) std::array<std::int16_t, kBytes / 2> pairWeight{};
  alignas(64) std::array<std::uint32_t, kBytes / 4> groupShift{};
  // All ones in the groups of lines 0-3.
  alignas(64) std::array<std::uint32_t, kBytes / 4> firstQuad{};

  static constexpr BlockTables build() {
    BlockTables tables;
    for (std::size_t at = 0; at < kBytes; ++at) {
      const ByteRange range = B::range(at);
      tables.rangeStart[at] = static_cast<std::uint8_t>(256 - range.start);
      tables.rangeLength[at] = static_cast<std::uint8_t>(range.length);
      tables.doubled[at] = B::isDoubled(at) ? 0xFF : 0;
      tables.digit[at] = B::isDigitPlace(at) ? 0xFF : 0;
      tables.digitWeight[at] = B::isDigitPlace(at) ? 1 : 0;
      const bool exactly = range.length == 0;
      tables.lfPlace[at] = exactly && range.start == '\n' ? 0xFF : 0;
      tables.crPlace[at] = exactly && range.start == '\r' ? 0xFF : 0;
    }
    for (std::size_t pair = 0; pair < kBytes / 2; ++pair) {
      tables.pairWeight[pair] = static_cast<std::int16_t>(B::pairWeight(pair));
    }
    for (std::size_t group = 0; group < kBytes / 4; ++group) {
      tables.groupShift[group] = B::groupShift(group);
      tables.firstQuad[group] = B::groupQuad(group) == 0 ? 0xFFFFFFFF : 0;
    }
    return tables;
  }
};

template <layout::LineEnd kEnd, std::size_t kLines, std::size_t kVectorBytes>
inline constexpr auto kBlockTables = BlockTables<kEnd, kLines, kVectorBytes>::build();

// What a digit adds at a doubled place, by digit value, from the exact
// table. Two 16-byte lanes alike.
alignas(32) inline constexpr auto kDoubledDigitSums = [] {
  std::array<std::uint8_t, 32> table{};
  for (std::size_t at = 0; at < table.size(); ++at) {
    const std::size_t value = at % 16;
    table[at] = static_cast<std::uint8_t>(value < 10 ? kDoubledContribution['0' + value] : 0);
  }
  return table;
}();

// x % 10 == 0 for a byte x = 16h + l is (6h + l) % 10 == 0: one lookup of
// each nibble and a compare, exact for every byte. Two 16-byte lanes alike.
alignas(32) inline constexpr auto kSixTimesHighMod10 = [] {
  std::array<std::uint8_t, 32> table{};
  for (std::size_t at = 0; at < table.size(); ++at)
    table[at] = static_cast<std::uint8_t>(6 * (at % 16) % 10);
  return table;
}();
alignas(32) inline constexpr auto kLowComplementMod10 = [] {
  std::array<std::uint8_t, 32> table{};
  for (std::size_t at = 0; at < table.size(); ++at)
    table[at] = static_cast<std::uint8_t>((10 - at % 16 % 10) % 10);
  return table;
}();

// What an implementation decides of a group of lines of any shape: the
// pass mask of those it decides, and the lines left to the exact table
// path.
struct GroupVerdicts {
  unsigned mask;
  unsigned table;
};

// One bit per byte of a block: byte `at` is bit at % 64 of word at / 64.
template <class B>
struct ByteBits {
  static constexpr std::size_t kWords = (B::kBytes + 63) / 64;
  std::array<std::uint64_t, kWords> words{};

  // The bits of a vector of kWidth bytes that lies at byte kAt.
  template <std::size_t kAt, std::size_t kWidth>
  [[gnu::always_inline]] void put(std::uint64_t bits) {
    static_assert(kAt % 64 + kWidth <= 64, "a vector's bits lie in one word");
    if constexpr (kAt / 64 < kWords) words[kAt / 64] |= bits << (kAt % 64);
  }

  // Bit i set when line i has a bit set among its bytes.
  [[gnu::always_inline]] unsigned lines() const {
    return linesOf(std::make_index_sequence<B::kLineCount>());
  }

 private:
  template <std::size_t kLine>
  [[gnu::always_inline]] unsigned lineBit() const {
    constexpr std::size_t kFrom = kLine * B::kLineLength;
    constexpr std::size_t kShift = kFrom % 64;
    std::uint64_t bits = words[kFrom / 64] >> kShift;
    if constexpr (kShift + B::kLineLength > 64) bits |= words[kFrom / 64 + 1] << (64 - kShift);
    return static_cast<unsigned>((bits & ((std::uint64_t{1} << B::kLineLength) - 1)) != 0) << kLine;
  }
  template <std::size_t... kLine>
  [[gnu::always_inline]] unsigned linesOf(std::index_sequence<kLine...> /*lines*/) const {
    return (lineBit<kLine>() | ...);
  }
};

// The pass mask of a block whose lines of `others` hold non-digits at digit
// places: those lines decided by the exact tables, the others as in `mask`.
template <class B>
inline unsigned withTablePath(const unsigned char* block, unsigned mask, unsigned others) {
  for (; others != 0; others &= others - 1) {
    const auto line = static_cast<unsigned>(__builtin_ctz(others));
    const bool passed = blockLinePasses(block + line * B::kLineLength, B::kLineEnd);
    mask = (mask & ~(1U << line)) | static_cast<unsigned>(passed) << line;
  }
  return mask;
}

}  // namespace cardcheck::isa
