// The SSE2 implementation, the x86-64 baseline: four lines at a time in
// 16-byte vectors. Uses card.hpp and isa/target.hpp; the masks come from the
// line layout there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "../card.hpp"
#include "target.hpp"

#if CARDCHECK_X86_64

namespace cardcheck::isa {

namespace sse2 {

using namespace lineWindows;

// The LF's place in the tail window.
inline constexpr auto kTailLf =
    windowMask(kTailStart, [](std::size_t at) { return at == kReadWidth; });

inline __m128i load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline __m128i mask(const std::array<std::int8_t, 16>& bytes) { return load(bytes.data()); }

// Digit value at digit places (0 elsewhere), doubled and digit-summed at
// doubled places: 2v, less 9 when 2v has two digits. Bytes of `bad` go
// non-zero where a digit place holds no digit.
inline __m128i contributions(__m128i window, __m128i digitMask, __m128i doubledMask, __m128i& bad) {
  const __m128i value = _mm_sub_epi8(window, _mm_set1_epi8('0'));
  const __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(value, _mm_set1_epi8(9)), value);
  bad = _mm_or_si128(bad, _mm_andnot_si128(isDigit, digitMask));
  const __m128i digit = _mm_and_si128(value, digitMask);
  const __m128i doubled = _mm_and_si128(digit, doubledMask);
  const __m128i carry = _mm_and_si128(_mm_cmpgt_epi8(doubled, _mm_set1_epi8(4)), _mm_set1_epi8(9));
  return _mm_sub_epi8(_mm_add_epi8(digit, doubled), carry);
}

// Total of the line's 16 digits, in dword 0, when they are all digits.
inline __m128i lineTotal(const unsigned char* line, __m128i& bad) {
  const __m128i sum = _mm_add_epi8(
      contributions(load(line), mask(kHeadDigits), mask(kHeadDoubled), bad),
      contributions(load(line + kTailStart), mask(kTailDigits), mask(kTailDoubled), bad));
  const __m128i halves = _mm_sad_epu8(sum, _mm_setzero_si128());
  return _mm_add_epi32(halves, _mm_shuffle_epi32(halves, _MM_SHUFFLE(1, 0, 3, 2)));
}

// The tail window's LF byte must be there and no separator may be an LF;
// the digit places cannot be LFs once they are digits.
inline __m128i lfMisplaced(const unsigned char* line) {
  return _mm_xor_si128(_mm_cmpeq_epi8(load(line + kTailStart), _mm_set1_epi8('\n')), mask(kTailLf));
}

// Lanes whose total (at most 144) is a multiple of ten, as all-ones dwords.
inline __m128i multipleOfTen(__m128i totals) {
  // (x * 6554) >> 16 is x / 10 for every x this small.
  const __m128i tenths = _mm_mulhi_epu16(totals, _mm_set1_epi16(6554));
  const __m128i remainder = _mm_sub_epi16(totals, _mm_mullo_epi16(tenths, _mm_set1_epi16(10)));
  return _mm_cmpeq_epi32(remainder, _mm_setzero_si128());
}

inline __m128i gatherTotals(const __m128i* t) {
  return _mm_unpacklo_epi64(_mm_unpacklo_epi32(t[0], t[1]), _mm_unpacklo_epi32(t[2], t[3]));
}

}  // namespace sse2

struct Sse2 {
  static constexpr const char* kName = "sse2";
  static constexpr std::size_t kBlockLines = 4;
  static bool supported() { return true; }  // the x86-64 baseline

  static int uniformBlock(const unsigned char* block) {
    __m128i bad = _mm_setzero_si128();
    __m128i t[kBlockLines];
    for (std::size_t line = 0; line < kBlockLines; ++line) {
      t[line] = sse2::lineTotal(block + line * kUniformLineLength, bad);
    }
    for (std::size_t line = 0; line < kBlockLines; ++line) {
      bad = _mm_or_si128(bad, sse2::lfMisplaced(block + line * kUniformLineLength));
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) != 0xFFFF) return -1;
    return _mm_movemask_ps(_mm_castsi128_ps(sse2::multipleOfTen(sse2::gatherTotals(t))));
  }

  // Lines whose digit places hold other bytes go through the table path,
  // those of `care` only.
  static unsigned anyShapeLines(const unsigned char* base, const std::uint32_t* starts,
                                unsigned care) {
    __m128i t[kBlockLines];
    unsigned digitLanes = 0;
    for (std::size_t line = 0; line < kBlockLines; ++line) {
      __m128i bad = _mm_setzero_si128();
      t[line] = sse2::lineTotal(base + starts[line], bad);
      digitLanes |= static_cast<unsigned>(
                        _mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) == 0xFFFF)
                    << line;
    }
    unsigned mask = static_cast<unsigned>(_mm_movemask_ps(
                        _mm_castsi128_ps(sse2::multipleOfTen(sse2::gatherTotals(t))))) &
                    digitLanes;
    for (unsigned others = ~digitLanes & care & 0xF; others != 0; others &= others - 1) {
      const auto line = static_cast<unsigned>(__builtin_ctz(others));
      mask |= static_cast<unsigned>(cardPasses(base + starts[line])) << line;
    }
    return mask;
  }

  static std::uint64_t lfMask64(const unsigned char* p) {
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const auto bits = static_cast<std::uint32_t>(
          _mm_movemask_epi8(_mm_cmpeq_epi8(sse2::load(p + 16 * i), _mm_set1_epi8('\n'))));
      mask |= std::uint64_t{bits} << (16 * i);
    }
    return mask;
  }

  template <class Generic, class... Args>
  static auto compiled(Args... args) {
    return Generic::template run<Sse2>(args...);
  }
};

}  // namespace cardcheck::isa

#endif  // CARDCHECK_X86_64
