// The SSE2 implementation, the x86-64 baseline: blocks of eight lines read
// as the 16-byte vectors they lie in (byte_block.hpp, as NEON reads them),
// lines of any shape four at a time through two windows each. Uses card.hpp
// and target.hpp; the masks come from the line layout there.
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

// The byte vector the shared algorithms are written over. SSE2 has no byte
// shuffle (SSSE3), no multiply-add of bytes and no shift by lane (AVX2):
// each is done here by what the algorithms need of it.
struct Vector {
  static constexpr std::size_t kBytes = 16;
  using Bytes = __m128i;
  using Words = __m128i;
  using Dwords = __m128i;
  static __m128i load(const unsigned char* p) { return sse2::load(p); }
  static __m128i constant(const void* table) {
    return _mm_load_si128(static_cast<const __m128i*>(table));
  }
  static __m128i loadLow8(const unsigned char* p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  }
  static __m128i add(__m128i a, __m128i b) { return _mm_add_epi8(a, b); }
  static __m128i saturatingSubtract(__m128i a, __m128i b) { return _mm_subs_epu8(a, b); }
  static __m128i bitOr(__m128i a, __m128i b) { return _mm_or_si128(a, b); }
  static __m128i bitAnd(__m128i a, __m128i b) { return _mm_and_si128(a, b); }
  static __m128i andNot(__m128i a, __m128i b) { return _mm_andnot_si128(b, a); }
  static __m128i nonZero(__m128i bytes) {
    return _mm_xor_si128(_mm_cmpeq_epi8(bytes, _mm_setzero_si128()), _mm_set1_epi8(-1));
  }
  static bool anySet(__m128i bytes) {
    return _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())) != 0xFFFF;
  }
  // With no lookup, a doubled digit v adds 2v, less 9 when 2v has two digits.
  static __m128i digitContributions(__m128i values, __m128i doubled) {
    const __m128i twice = _mm_and_si128(values, doubled);
    const __m128i carry = _mm_and_si128(_mm_cmpgt_epi8(twice, _mm_set1_epi8(4)), _mm_set1_epi8(9));
    return _mm_sub_epi8(_mm_add_epi8(values, twice), carry);
  }
  // Weights of 0 or 1 as masks, and the two bytes of each word added.
  static __m128i pairSums(__m128i bytes, __m128i weights) {
    const __m128i kept = _mm_and_si128(bytes, _mm_sub_epi8(_mm_setzero_si128(), weights));
    return _mm_add_epi16(_mm_and_si128(kept, _mm_set1_epi16(0xFF)), _mm_srli_epi16(kept, 8));
  }
  static __m128i groupSums(__m128i words) { return _mm_madd_epi16(words, _mm_set1_epi16(1)); }
  static __m128i groupSums(__m128i words, const std::int16_t* weights) {
    return _mm_madd_epi16(words, constant(weights));
  }
  // A group's total is below 2^16, and below 2^8 where it goes by 8 or 24
  // bits (Block), so the shift is a multiply of 16-bit halves: the total in
  // both halves of its dword, times the halves of 1 << shift (made as the
  // float 2^shift, from its exponent).
  static __m128i shiftLeft(__m128i dwords, const std::uint32_t* shifts) {
    const __m128i powers = _mm_cvttps_epi32(_mm_castsi128_ps(
        _mm_add_epi32(_mm_slli_epi32(constant(shifts), 23), _mm_set1_epi32(0x3F800000))));
    return _mm_mullo_epi16(_mm_or_si128(dwords, _mm_slli_epi32(dwords, 16)), powers);
  }
  static __m128i zeroDwords() { return _mm_setzero_si128(); }
  static __m128i addDwords(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
  static __m128i andDwords(__m128i dwords, const std::uint32_t* mask) {
    return _mm_and_si128(dwords, constant(mask));
  }
  static __m128i andNotDwords(__m128i dwords, const std::uint32_t* mask) {
    return _mm_andnot_si128(constant(mask), dwords);
  }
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
  // The eight line totals as words, each tested as multiplesOfTen does.
  static unsigned passMask(__m128i first, __m128i second) {
    const __m128i halves =
        _mm_add_epi32(_mm_unpacklo_epi64(first, second), _mm_unpackhi_epi64(first, second));
    const __m128i sums = _mm_add_epi32(halves, _mm_srli_epi64(halves, 32));
    const __m128i totals =
        _mm_unpacklo_epi8(_mm_shuffle_epi32(sums, _MM_SHUFFLE(3, 1, 2, 0)), _mm_setzero_si128());
    const __m128i tenths = _mm_mulhi_epu16(totals, _mm_set1_epi16(kTenth));
    const __m128i pass = _mm_cmpeq_epi16(
        _mm_sub_epi16(totals, _mm_mullo_epi16(tenths, _mm_set1_epi16(10))), _mm_setzero_si128());
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(pass, pass))) & 0xFFU;
  }
};

// Digit value at digit places (0 elsewhere), doubled and digit-summed at
// doubled places. Bytes of `bad` go non-zero where a digit place holds no
// digit.
inline __m128i contributions(__m128i window, __m128i digitMask, __m128i doubledMask, __m128i& bad) {
  const __m128i value = _mm_sub_epi8(window, _mm_set1_epi8('0'));
  const __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(value, _mm_set1_epi8(9)), value);
  bad = _mm_or_si128(bad, _mm_andnot_si128(isDigit, digitMask));
  return Vector::digitContributions(_mm_and_si128(value, digitMask), doubledMask);
}

// Total of the line's 16 digits, in dword 0, when they are all digits; only
// this line's total is off when they are not.
inline __m128i lineTotal(const unsigned char* line, __m128i& bad) {
  using Windows = LineWindows<LineEnd::kLf>;
  const __m128i sum = _mm_add_epi8(
      contributions(load(line), mask(Windows::kHeadDigits), mask(Windows::kHeadDoubled), bad),
      contributions(load(line + Windows::kTailStart), mask(Windows::kTailDigits),
                    mask(Windows::kTailDoubled), bad));
  const __m128i halves = _mm_sad_epu8(sum, _mm_setzero_si128());
  return _mm_add_epi32(halves, _mm_shuffle_epi32(halves, _MM_SHUFFLE(1, 0, 3, 2)));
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

#define CARDCHECK_VECTOR_TARGET
#include "byte_block.hpp"
#include "vector_algorithms.hpp"
#undef CARDCHECK_VECTOR_TARGET

}  // namespace sse2

struct Sse2 : sse2::ByteBlocks<sse2::Vector, true> {
  static constexpr const char* kName = "sse2";
  // Lines of any shape four at a time, not the blocks' eight: with groups
  // of eight the batch of random shapes took 1.03-1.04x the time of the
  // four-line SSE2 before it and trailing fields 1.04-1.05x; with four,
  // 0.99x and 1.00x (pinned on the Zen 5, 10M lines, 21 rounds).
  static constexpr std::size_t kGroupLines = 4;
  static constexpr bool kCountsBits = false;  // the baseline has no POPCNT
  static bool supported() { return true; }    // the x86-64 baseline

  static unsigned digitLines(const unsigned char* base, const std::uint32_t* starts,
                             unsigned /*care*/, unsigned& nonDigits) {
    __m128i t[kGroupLines];
    unsigned lines = 0;
    for (std::size_t line = 0; line < kGroupLines; ++line) {
      __m128i bad = _mm_setzero_si128();
      t[line] = sse2::lineTotal(base + starts[line], bad);
      lines |= static_cast<unsigned>(sse2::Vector::anySet(bad)) << line;
    }
    nonDigits = lines;
    return sse2::multiplesOfTen(sse2::gatherTotals(t)) & ~lines;
  }

  static std::uint64_t lfMask64(const unsigned char* p) { return sse2::lfMask64(p); }

  template <class Generic, class... Args>
  // Flattened as the x86-64-v2 build is: inline as GCC chose, the loop's
  // frame under MinGW-w64 was 1,040 bytes (1,024 flattened).
  [[gnu::noinline, gnu::flatten]] static auto compiled(Args... args) {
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
