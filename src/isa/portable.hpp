// The portable implementation: plain C++ for every architecture, and the
// scalar twin the vector implementations are tested against. Uses card.hpp
// only; scan.hpp composes its primitives into the scanning loop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../card.hpp"

namespace cardcheck::isa {

struct Portable {
  static constexpr const char* kName = "portable";
  static constexpr std::size_t kBlockLines = 4;
  static bool supported() { return true; }

  // A block of kBlockLines uniform lines (20 bytes each, all readable): -1
  // when any of them is not of the uniform shape (a non-digit where a digit
  // goes, no LF at offset 19, or an LF anywhere else), otherwise a mask whose
  // bit i is set when line i passes.
  static int uniformBlock(const unsigned char* block) {
    int mask = 0;
    for (std::size_t line = 0; line < kBlockLines; ++line) {
      const unsigned char* text = block + line * kUniformLineLength;
      for (std::size_t offset = 0; offset < kCardLength; ++offset) {
        const bool isDigit = text[offset] >= '0' && text[offset] <= '9';
        if ((layout::isDigitPlace(offset) && !isDigit) || text[offset] == '\n') return -1;
      }
      if (text[kCardLength] != '\n') return -1;
      if (cardPasses(text)) mask |= 1 << line;
    }
    return mask;
  }

  // Lines of any shape: the verdicts of kBlockLines card lines at
  // base + starts[i], each with 20 readable bytes and any bytes at all: bit i
  // set when line i passes. Bits outside `care` may be wrong: those lines'
  // verdicts are decided otherwise.
  static unsigned anyShapeLines(const unsigned char* base, const std::uint32_t* starts,
                                unsigned care) {
    unsigned mask = 0;
    for (unsigned line = 0; line < kBlockLines; ++line) {
      if ((care >> line & 1U) != 0) {
        mask |= static_cast<unsigned>(cardPasses(base + starts[line])) << line;
      }
    }
    return mask;
  }

  // Bit i set when p[i] is an LF, for the 64 bytes at p.
  static std::uint64_t lfMask64(const unsigned char* p) {
    std::uint64_t mask = 0;
    for (unsigned i = 0; i < 64; ++i) mask |= static_cast<std::uint64_t>(p[i] == '\n') << i;
    return mask;
  }

  // Runs code written for any instruction set compiled for this one.
  template <class Generic, class... Args>
  static auto compiled(Args... args) {
    return Generic::template run<Portable>(args...);
  }
};

}  // namespace cardcheck::isa
