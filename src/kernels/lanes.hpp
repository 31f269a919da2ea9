// The vector layout of a card line, derived from card.hpp's description:
// the 16-byte windows the vector implementations see a line through, as
// lane masks, and the range each byte of a block must lie in. Positions are
// spelled only in card.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "../card.hpp"

namespace cardcheck {

// A 16-byte view of a line from offset `from` on, as a vector mask: byte i
// is all ones where the offset from + i is one `wanted` picks. Vector code
// takes its masks from here, so that positions are spelled only above.
template <class Wanted>
constexpr std::array<std::int8_t, 16> windowMask(std::size_t from, Wanted wanted) {
  std::array<std::int8_t, 16> mask{};
  for (std::size_t i = 0; i < 16; ++i)
    mask[i] = wanted(from + i) ? std::int8_t{-1} : std::int8_t{0};
  return mask;
}

// The 16-byte implementations see a line through two overlapping windows:
// the tail (its last 16 bytes with its end) holds every digit but those at
// 0..3, the separators after offset 4 and the line end; the head (offsets
// 0..15) adds the digits at 0..3.
template <layout::LineEnd kEnd>
struct LineWindows {
  static constexpr std::size_t kTailStart = layout::lineLength(kEnd) - 16;
  static constexpr bool isHeadDigit(std::size_t at) {
    return at < kTailStart && layout::isDigitPlace(at);
  }
  static constexpr bool isHeadDoubled(std::size_t at) {
    return at < kTailStart && layout::isDoubled(at);
  }
  static constexpr auto kHeadDigits = windowMask(0, isHeadDigit);
  static constexpr auto kHeadDoubled = windowMask(0, isHeadDoubled);
  static constexpr auto kTailDigits = windowMask(kTailStart, layout::isDigitPlace);
  static constexpr auto kTailDoubled = windowMask(kTailStart, layout::isDoubled);
};

// Lines of any shape are read 20 bytes from their start, through the
// windows of an LF line (offsets 4..19 in the tail).
namespace lineWindows {
using Lf = LineWindows<layout::LineEnd::kLf>;
inline constexpr std::size_t kTailStart = Lf::kTailStart;
inline constexpr auto kHeadDigits = Lf::kHeadDigits;
inline constexpr auto kHeadDoubled = Lf::kHeadDoubled;
inline constexpr auto kTailDigits = Lf::kTailDigits;
inline constexpr auto kTailDoubled = Lf::kTailDoubled;
}  // namespace lineWindows

// The shape of a line of a block checked as one unsigned range per byte:
// (byte - start) mod 256 <= length, i.e. '0'..'9' at digit places, exactly
// CR at the CR, exactly LF at the LF, and anything but LF at a separator
// (the range that wraps round all the other 255 values).
struct ByteRange {
  unsigned start;
  unsigned length;
};

constexpr ByteRange lineByteRange(layout::LineEnd end, std::size_t offset) {
  if (layout::isDigitPlace(offset)) return {'0', 9};
  if (offset == layout::lineLength(end) - 1) return {'\n', 0};
  if (offset >= kReadWidth) return {'\r', 0};
  return {'\n' + 1, 254};
}

// Division by 10 and by 100 in 16-bit lanes, as the high half of a
// product: (x * kTenth) >> 16 is x / 10 for every x below 2^14, and
// (x * kHundredth) >> 16 is x / 100 for every x up to 352 (checked where
// they are used).
inline constexpr int kTenth = 6554;
inline constexpr int kHundredth = 656;

}  // namespace cardcheck
