// The portable implementation, plain C++ for every architecture: the LFs
// found in 64-bit words, eight bytes at a time, and each line decided by the
// exact tables. Uses card.hpp and lanes.hpp.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../card.hpp"
#include "lanes.hpp"

namespace cardcheck::isa {

namespace portable {

inline constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t everyByte(std::uint8_t byte) { return kOnes * byte; }

// The word as the vector the bitmap is written over: p[k] in bits 8k..8k+7
// whatever the byte order, a byte found its top bit.
struct Vector {
  static constexpr std::size_t kBytes = 8;
  using Bytes = std::uint64_t;
  static std::uint64_t load(const unsigned char* p) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word;
  }
  // The top bit of each byte that is kByte, exactly (no borrow crosses bytes).
  template <char kByte>
  static std::uint64_t equal(std::uint64_t word) {
    const std::uint64_t x = word ^ everyByte(static_cast<std::uint8_t>(kByte));
    const std::uint64_t low = everyByte(0x7F);
    return ~(((x & low) + low) | x) & everyByte(0x80);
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

#include "vector_algorithms.hpp"

}  // namespace portable

struct Portable : portable::Algorithms<Portable> {
  static constexpr const char* kName = "portable";
  static constexpr bool kCountsBits = false;  // counted in the word, not by libgcc
  static bool supported() { return true; }

  // Each line by the exact tables: a word holds no 16-byte lane.
  static unsigned passes(const unsigned char* base, const std::uint32_t* starts) {
    unsigned passed = 0;
    for (std::size_t line = 0; line < kGroupLines; ++line) {
      passed |= static_cast<unsigned>(cardPasses(base + starts[line])) << line;
    }
    return passed;
  }
};

}  // namespace cardcheck::isa
