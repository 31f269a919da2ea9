// The SSE2 implementation, the x86-64 baseline: four lines at a time in
// 16-byte vectors. Uses card.hpp and target.hpp; the masks come from the
// line layout there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "../card.hpp"
#include "block.hpp"
#include "target.hpp"

#if CARDCHECK_X86_64

namespace cardcheck::isa {

namespace sse2 {

using layout::LineEnd;

inline __m128i load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline __m128i mask(const std::array<std::int8_t, 16>& bytes) { return load(bytes.data()); }

// The places of a line of kEnd's end bytes in the tail window, and those of
// the head window that the tail does not see.
template <LineEnd kEnd>
struct EndPlaces {
  using Windows = LineWindows<kEnd>;
  static constexpr std::size_t kLength = layout::lineLength(kEnd);
  static constexpr bool isLf(std::size_t at) { return at == kLength - 1; }
  static constexpr bool isCr(std::size_t at) { return at >= kReadWidth && at < kLength - 1; }
  static constexpr bool isHeadOnly(std::size_t at) { return at < Windows::kTailStart; }
  static constexpr auto kTailLf = windowMask(Windows::kTailStart, isLf);
  static constexpr auto kTailCr = windowMask(Windows::kTailStart, isCr);
  static constexpr auto kHeadOnly = windowMask(0, isHeadOnly);
  static constexpr bool kHasCr = kLength > kReadWidth + 1;
};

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

// Total of the line's 16 digits, in dword 0, when they are all digits; only
// this line's total is off when they are not.
template <LineEnd kEnd = LineEnd::kLf>
inline __m128i lineTotal(const unsigned char* line, __m128i& bad) {
  using Windows = LineWindows<kEnd>;
  const __m128i sum = _mm_add_epi8(
      contributions(load(line), mask(Windows::kHeadDigits), mask(Windows::kHeadDoubled), bad),
      contributions(load(line + Windows::kTailStart), mask(Windows::kTailDigits),
                    mask(Windows::kTailDoubled), bad));
  const __m128i halves = _mm_sad_epu8(sum, _mm_setzero_si128());
  return _mm_add_epi32(halves, _mm_shuffle_epi32(halves, _MM_SHUFFLE(1, 0, 3, 2)));
}

// Bytes go non-zero where the tail window's line end is not there or an
// LF is anywhere else in the line (the head window's places the tail does
// not see included).
template <LineEnd kEnd>
inline __m128i endMisplaced(const unsigned char* line) {
  using Places = EndPlaces<kEnd>;
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i tail = load(line + LineWindows<kEnd>::kTailStart);
  __m128i misplaced =
      _mm_or_si128(_mm_xor_si128(_mm_cmpeq_epi8(tail, lf), mask(Places::kTailLf)),
                   _mm_and_si128(_mm_cmpeq_epi8(load(line), lf), mask(Places::kHeadOnly)));
  if constexpr (Places::kHasCr) {
    misplaced = _mm_or_si128(misplaced, _mm_andnot_si128(_mm_cmpeq_epi8(tail, _mm_set1_epi8('\r')),
                                                         mask(Places::kTailCr)));
  }
  return misplaced;
}

inline bool allZero(__m128i bytes) {
  return _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())) == 0xFFFF;
}

// Bit i set when dword i, a total of at most kMaxDigitTotal, is a multiple
// of ten.
inline unsigned multiplesOfTen(__m128i totals) {
  const __m128i tenths = _mm_mulhi_epu16(totals, _mm_set1_epi16(kTenth));
  const __m128i remainder = _mm_sub_epi16(totals, _mm_mullo_epi16(tenths, _mm_set1_epi16(10)));
  return static_cast<unsigned>(
      _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(remainder, _mm_setzero_si128()))));
}

inline __m128i gatherTotals(const __m128i* t) {
  return _mm_unpacklo_epi64(_mm_unpacklo_epi32(t[0], t[1]), _mm_unpacklo_epi32(t[2], t[3]));
}

// The byte vector the shared algorithms are written over.
struct Vector {
  static constexpr std::size_t kBytes = 16;
  using Bytes = __m128i;
  static __m128i load(const unsigned char* p) { return sse2::load(p); }
  template <char kByte>
  static __m128i equal(__m128i bytes) {
    return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(kByte));
  }
  static std::uint64_t bits64(const __m128i* found) {
    std::uint64_t bits = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      bits |= std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(found[k]))} << (16 * k);
    }
    return bits;
  }
};

#define CARDCHECK_VECTOR_TARGET
#include "vector_algorithms.hpp"
#undef CARDCHECK_VECTOR_TARGET

}  // namespace sse2

struct Sse2 {
  using LineEnd = layout::LineEnd;
  static constexpr const char* kName = "sse2";
  static constexpr std::size_t kBlockLines = 4;
  static constexpr bool kCountsBits = false;  // the baseline has no POPCNT
  // No block check: blocks go to the exact form directly. The fast check
  // first saved 8% of the instructions of 1M uniform lines (65.0 to 60.0
  // million, callgrind) and 4% with CR LF, but cost 8% more with a
  // non-digit in one line in ten (72.5 to 78.1 million).
  static bool supported() { return true; }  // the x86-64 baseline

  // The block read again line by line: its totals hold for the lines of
  // digits (the bits of the others are left to the tables).
  template <LineEnd kEnd>
  static int exactLines(const unsigned char* block, unsigned& nonDigits) {
    constexpr std::size_t kLength = layout::lineLength(kEnd);
    __m128i misplaced = _mm_setzero_si128();
    __m128i t[kBlockLines];
    unsigned lines = 0;
    for (std::size_t line = 0; line < kBlockLines; ++line) {
      const unsigned char* text = block + line * kLength;
      __m128i bad = _mm_setzero_si128();
      t[line] = sse2::lineTotal<kEnd>(text, bad);
      lines |= static_cast<unsigned>(!sse2::allZero(bad)) << line;
      misplaced = _mm_or_si128(misplaced, sse2::endMisplaced<kEnd>(text));
    }
    if (!sse2::allZero(misplaced)) return -1;
    nonDigits = lines;
    return static_cast<int>(sse2::multiplesOfTen(sse2::gatherTotals(t)));
  }

  static unsigned digitLines(const unsigned char* base, const std::uint32_t* starts,
                             unsigned /*care*/, unsigned& nonDigits) {
    __m128i t[kBlockLines];
    unsigned lines = 0;
    for (std::size_t line = 0; line < kBlockLines; ++line) {
      __m128i bad = _mm_setzero_si128();
      t[line] = sse2::lineTotal(base + starts[line], bad);
      lines |= static_cast<unsigned>(!sse2::allZero(bad)) << line;
    }
    nonDigits = lines;
    return sse2::multiplesOfTen(sse2::gatherTotals(t)) & ~lines;
  }

  static std::uint64_t lfMask64(const unsigned char* p) { return sse2::lfMask64(p); }

  template <class Generic, class... Args>
  [[gnu::noinline]] static auto compiled(Args... args) {
    return Generic::template run<Sse2>(args...);
  }
};

// The SSE2 code built for x86-64-v2 (SSE4.2 and POPCNT, which every x86-64
// processor since 2009 has): the LF index counts the LFs of each 64 bytes
// with one instruction, where the baseline build counts them in the word.
// Pinned on a Zen 5, 10M lines, against the baseline build when it called
// libgcc's __popcountdi2 for each: trailing fields 0.91x of its time, mixed
// 0.97x, the others the same (within 1.5%).
struct Sse42 : Sse2 {
  static constexpr const char* kName = "sse42";
  static bool supported() { return cpuHasSse42(); }
  static constexpr bool kCountsBits = true;

  template <class Generic, class... Args>
  [[gnu::noinline, gnu::flatten]] CARDCHECK_TARGET_SSE42 static auto compiled(Args... args) {
    return Generic::template run<Sse42>(args...);
  }
};

}  // namespace cardcheck::isa

#endif  // CARDCHECK_X86_64
