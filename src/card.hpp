// What a card line's verdict is: the line layout, described once, the
// exact per-byte tables derived from the definition, and the length and CR
// rule for lines of any length (the plain scalar evaluation the tables are
// held to is the tests': tests/support/card_model.hpp). Uses only the
// standard library; every other part of the program builds on it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cardcheck {

// The grouped layout, described once: four groups of four digits, one
// separator between groups. Within a group, offsets 0 and 2 are doubled,
// 1 and 3 plain. Everything that needs a position derives it from here.
// Positions 0..18 are the only ones a card line is read at: the read width,
// which is also the shortest line the checksum can be evaluated on (not the
// length of a card line).
inline constexpr std::size_t kReadWidth = 19;

namespace layout {

inline constexpr std::array<std::size_t, 4> kGroupStarts = {0, 5, 10, 15};
inline constexpr std::size_t kGroupDigits = 4;

// How the lines of a block end: an LF right after the 19 characters, or a
// CR and an LF (a file written with CR LF line ends).
enum class LineEnd : unsigned char { kLf, kCrLf };
inline constexpr std::array<LineEnd, 2> kLineEnds = {LineEnd::kLf, LineEnd::kCrLf};

// The bytes a line of exactly 19 characters takes with its end: 20 or 21.
constexpr std::size_t lineLength(LineEnd end) {
  return kReadWidth + (end == LineEnd::kCrLf ? 2 : 1);
}

// A uniform card line: the 19 characters and its LF.
inline constexpr std::size_t kUniformLength = lineLength(LineEnd::kLf);

constexpr bool isDigitPlace(std::size_t offset) {
  for (std::size_t start : kGroupStarts) {
    if (offset >= start && offset < start + kGroupDigits) return true;
  }
  return false;
}

constexpr bool isDoubled(std::size_t offset) { return isDigitPlace(offset) && offset % 5 % 2 == 0; }

// The positions of one kind, in position order: the order in which the
// doubling and the plain pass take them.
constexpr std::array<std::size_t, 8> positions(bool doubled) {
  std::array<std::size_t, 8> result{};
  std::size_t count = 0;
  for (std::size_t offset = 0; offset < kReadWidth; ++offset) {
    if (isDigitPlace(offset) && isDoubled(offset) == doubled) result[count++] = offset;
  }
  return result;
}

inline constexpr std::array<std::size_t, 8> kDoubled = positions(true);
inline constexpr std::array<std::size_t, 8> kPlain = positions(false);

}  // namespace layout

// The largest total a line of digits has: sixteen 9s, whose doubled places
// add 1 + 8 each through the text of 18. The vector code keeps totals in
// lanes this wide and takes a larger one for a line with a non-digit.
inline constexpr int kMaxDigitTotal = 8 * 9 + 8 * (1 + 8);

// Characters count as signed 8-bit codes whatever the signedness of plain
// char on the platform; the conversion is modular since C++20.
constexpr int signedCode(unsigned char byte) { return static_cast<std::int8_t>(byte); }

// Decimal text of value, a minus sign for negatives and no leading zeros, in
// a fixed buffer so that the tables below can be built from it at compile
// time (clang 14 cannot evaluate std::string there).
struct DecimalText {
  std::array<char, 11> characters{};
  std::size_t length = 0;
  constexpr std::string_view view() const { return {characters.data(), length}; }
};

constexpr DecimalText decimalText(std::int32_t value) {
  // Widen first so that the most negative value has a magnitude.
  std::int64_t magnitude = value < 0 ? -static_cast<std::int64_t>(value) : value;
  std::array<char, 10> reversed{};
  std::size_t digits = 0;
  do {
    reversed[digits++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  DecimalText text;
  if (value < 0) text.characters[text.length++] = '-';
  while (digits != 0) text.characters[text.length++] = reversed[--digits];
  return text;
}

namespace detail {

constexpr std::array<std::int16_t, 256> makeDoubledTable() {
  std::array<std::int16_t, 256> table{};
  for (int byte = 0; byte < 256; ++byte) {
    const DecimalText text = decimalText(2 * signedCode(static_cast<unsigned char>(byte)) - 96);
    std::int32_t digitSum = 0;
    for (char character : text.view()) digitSum += character - 48;
    table[static_cast<std::size_t>(byte)] = static_cast<std::int16_t>(digitSum);
  }
  return table;
}

constexpr std::array<std::int16_t, 256> makePlainTable() {
  std::array<std::int16_t, 256> table{};
  for (int byte = 0; byte < 256; ++byte) {
    table[static_cast<std::size_t>(byte)] =
        static_cast<std::int16_t>(signedCode(static_cast<unsigned char>(byte)) - 48);
  }
  return table;
}

}  // namespace detail

// What a byte adds to the total at a doubled and at a plain position,
// computed at compile time from the definition, so exact for any byte.
inline constexpr std::array<std::int16_t, 256> kDoubledContribution = detail::makeDoubledTable();
inline constexpr std::array<std::int16_t, 256> kPlainContribution = detail::makePlainTable();

// sumDig + sumUd of the card line starting at line (kReadWidth bytes).
// The loops are unrolled whatever the optimisation level: at -O2 they
// stayed loops, 12.6 million instructions against 5.3 at -O3 on a 1M-line
// mixed batch (callgrind).
inline std::int32_t tableTotal(const unsigned char* line) {
  std::int32_t total = 0;
#pragma GCC unroll 8
  for (std::size_t position : layout::kDoubled) total += kDoubledContribution[line[position]];
#pragma GCC unroll 8
  for (std::size_t position : layout::kPlain) total += kPlainContribution[line[position]];
  return total;
}

inline bool cardPasses(const unsigned char* line) { return tableTotal(line) % 10 == 0; }

// The verdict of a card line ended by the end of input: one shorter than
// the positions the checksum reads cannot pass.
inline bool linePasses(const unsigned char* line, std::size_t length) {
  return length >= kReadWidth && cardPasses(line);
}

// Whether a line ended by an LF is long enough to be evaluated. A CR right
// before the LF is not part of the line; it only shortens a line of exactly
// 19 characters below what the checksum reads.
inline bool longEnough(const unsigned char* line, std::size_t length) {
  return length > kReadWidth || (length == kReadWidth && line[kReadWidth - 1] != '\r');
}

// The verdict by the exact tables of a line of a block, 19 characters and
// its end: with an LF end, a CR as the 19th character goes with the LF and
// leaves a line too short.
inline bool blockLinePasses(const unsigned char* line, layout::LineEnd end) {
  return longEnough(line, layout::lineLength(end) - 1) && cardPasses(line);
}

}  // namespace cardcheck
