// A card line as the vector code holds it: its 16 digit places gathered
// into one 16-byte lane, the doubled places in bytes 0-7 and the plain ones
// in 8-15, each in position order; and the arithmetic that evaluates such a
// lane exactly whatever its bytes. Derived from card.hpp's layout, where
// positions are spelled.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "../card.hpp"

namespace cardcheck::isa {

// The lines the vector code evaluates at once, of a block or of any shape.
inline constexpr std::size_t kGroupLines = 16;

// A line is read through two 16-byte windows from its start: the head
// (offsets 0-15) and the tail (offsets 4-19, so 20 readable bytes).
inline constexpr std::size_t kTailStart = layout::kUniformLength - 16;

// What a group of lines of any shape may read from each line's start: AVX-512
// loads two lines in 32 bytes each (held to 20 by a mask: random shapes 1.03x).
inline constexpr std::size_t kGroupLineReads = 32;

// Bit i set where byte from + i of lines of `length` bytes laid end to end
// is at offset `at` of its line.
constexpr std::uint64_t linePlaces(std::size_t length, std::size_t at, std::size_t from) {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < 64; ++i) bits |= std::uint64_t((from + i) % length == at) << i;
  return bits;
}

// The line offset that byte `slot` of a lane holds.
constexpr std::size_t slotOffset(std::size_t slot) {
  return slot < 8 ? layout::kDoubled[slot] : layout::kPlain[slot - 8];
}
static_assert(slotOffset(15) == kReadWidth - 1, "the 19th character is the lane's last byte");

// Byte shuffles, the same in every 16-byte lane of kWidth bytes, that take
// each slot from the head window (kTail false) or from the tail; an index
// with its top bit set leaves a zero, as every byte shuffle here does.
template <bool kTail, std::size_t kWidth>
alignas(64) inline constexpr auto kGather = [] {
  std::array<std::uint8_t, kWidth> index{};
  for (std::size_t at = 0; at < kWidth; ++at) {
    const std::size_t offset = slotOffset(at % 16);
    const bool fromTail = offset >= 16;
    index[at] = fromTail == kTail ? static_cast<std::uint8_t>(kTail ? offset - kTailStart : offset)
                                  : std::uint8_t{0x80};
  }
  return index;
}();

// Only each line's total modulo ten decides its verdict, so a place may add
// any value congruent to what it adds. A doubled place adds the digits of
// v = 2 * code - 96, a minus sign -3: for a = |v| (at most 352) they add up
// to a - 9 * (a / 10 + a / 100), which is a + a / 10 + a / 100 modulo ten.
constexpr int doubledCongruent(int code) {
  const int v = 2 * code - 96;
  const int a = v < 0 ? -v : v;
  return a + a / 10 + a / 100 - (v < 0 ? 3 : 0);
}

// Division in 16-bit lanes as the high half of a product: (x * kTenth) >> 16
// is x / 10 for every x below 2^14, (x * kHundredth) >> 16 is x / 100 up to
// 352.
inline constexpr int kTenth = 6554;
inline constexpr int kHundredth = 656;

// A plain place adds its code, 48 more than it should. kExactBias, added to
// every line, takes off the 8 * 48 modulo ten and keeps every line's sum
// from 0 to 2^14 whatever its bytes (checked below).
inline constexpr int kExactBias = 1056;

constexpr bool exactArithmeticHolds() {
  for (int a = 0; a < 16384; ++a) {
    if ((a * kTenth) >> 16 != a / 10) return false;
    if (a <= 352 && (a * kHundredth) >> 16 != a / 100) return false;
  }
  int least = doubledCongruent(0);
  int most = least;
  for (int byte = 0; byte < 256; ++byte) {
    const int value = doubledCongruent(signedCode(static_cast<unsigned char>(byte)));
    least = std::min(least, value);
    most = std::max(most, value);
    if ((value - kDoubledContribution[static_cast<std::size_t>(byte)]) % 10 != 0) return false;
  }
  return 8 * (-128 + least) + kExactBias >= 0 && 8 * (127 + most) + kExactBias < 16384 &&
         (kExactBias + 8 * 48) % 10 == 0;
}
static_assert(exactArithmeticHolds());

}  // namespace cardcheck::isa
