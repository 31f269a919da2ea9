// The x86-64-v2 implementation (SSE4.2 with SSSE3's byte shuffle, and
// POPCNT): a line per 16-byte vector. x86-64 processors without it (before
// 2009) take the portable code. Uses lanes.hpp and target.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lanes.hpp"
#include "target.hpp"

#if CARDCHECK_X86_64

namespace cardcheck::isa {

CARDCHECK_TARGET_REGION(CARDCHECK_SSE42)
namespace sse42 {

struct Vector {
  static constexpr std::size_t kBytes = 16;
  static constexpr std::size_t kLines = 1;
  using Bytes = __m128i;
  using Words = __m128i;
  static __m128i load(const unsigned char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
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
  static __m128i loadLanes(const unsigned char* base, const std::uint32_t* starts,
                           std::size_t offset) {
    return load(base + starts[0] + offset);
  }
  static __m128i shuffle(__m128i bytes, const std::uint8_t* index) {
    return _mm_shuffle_epi8(bytes, _mm_load_si128(reinterpret_cast<const __m128i*>(index)));
  }
  static __m128i bitOr(__m128i a, __m128i b) { return _mm_or_si128(a, b); }
  static __m128i doubledCodes(__m128i bytes) {
    return _mm_srai_epi16(_mm_unpacklo_epi8(_mm_setzero_si128(), bytes), 7);
  }
  static __m128i plainCodes(__m128i bytes) {
    return _mm_srai_epi16(_mm_unpackhi_epi8(_mm_setzero_si128(), bytes), 8);
  }
  template <int kValue>
  static __m128i splat() {
    return _mm_set1_epi16(kValue);
  }
  static __m128i add(__m128i a, __m128i b) { return _mm_add_epi16(a, b); }
  static __m128i subtract(__m128i a, __m128i b) { return _mm_sub_epi16(a, b); }
  static __m128i bitAnd(__m128i a, __m128i b) { return _mm_and_si128(a, b); }
  static __m128i abs(__m128i words) { return _mm_abs_epi16(words); }
  static __m128i signs(__m128i words) { return _mm_srai_epi16(words, 15); }
  template <int kFactor>
  static __m128i mulHigh(__m128i words) {
    return _mm_mulhi_epu16(words, _mm_set1_epi16(kFactor));
  }
  template <int kFactor>
  static __m128i mulLow(__m128i words) {
    return _mm_mullo_epi16(words, _mm_set1_epi16(kFactor));
  }
  static __m128i pairwiseAdd(__m128i a, __m128i b) { return _mm_hadd_epi16(a, b); }
  static unsigned zeroWordBits(__m128i words) {
    const __m128i zero = _mm_cmpeq_epi16(words, _mm_setzero_si128());
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(zero, zero))) & 0xFFU;
  }
};

#include "vector_algorithms.hpp"

}  // namespace sse42

struct Sse42 : sse42::Algorithms<Sse42> {
  static constexpr const char* kName = "sse42";
  static constexpr bool kCountsBits = true;       // POPCNT
  static constexpr auto supported = cpuHasSse42;  // outside the region: any CPU runs it
};
CARDCHECK_END_TARGET_REGION

}  // namespace cardcheck::isa

#endif  // CARDCHECK_X86_64
