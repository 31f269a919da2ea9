// The AVX2 implementation: two lines per 32-byte vector, one per 16-byte
// lane. Compiled per function for AVX2 in a baseline binary and chosen only
// when the CPU has it. Uses lanes.hpp and target.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lanes.hpp"
#include "target.hpp"

#if CARDCHECK_X86_64

namespace cardcheck::isa {

CARDCHECK_TARGET_REGION(CARDCHECK_AVX2)
namespace avx2 {

struct Vector {
  static constexpr std::size_t kBytes = 32;
  static constexpr std::size_t kLines = 2;
  using Bytes = __m256i;
  using Words = __m256i;
  static __m256i load(const unsigned char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  template <char kByte>
  static __m256i equal(__m256i bytes) {
    return _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(kByte));
  }
  static std::uint64_t bits64(const __m256i* found) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(found[0])) |
           std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(found[1]))} << 32;
  }
  static __m256i loadLanes(const unsigned char* base, const std::uint32_t* starts,
                           std::size_t offset) {
    const auto* low = reinterpret_cast<const __m128i*>(base + starts[0] + offset);
    const auto* high = reinterpret_cast<const __m128i*>(base + starts[kGroupLines / 2] + offset);
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(low)),
                                   _mm_loadu_si128(high), 1);
  }
  static __m256i shuffle(__m256i bytes, const std::uint8_t* index) {
    return _mm256_shuffle_epi8(bytes, _mm256_load_si256(reinterpret_cast<const __m256i*>(index)));
  }
  static __m256i bitOr(__m256i a, __m256i b) { return _mm256_or_si256(a, b); }
  static __m256i doubledCodes(__m256i bytes) {
    return _mm256_srai_epi16(_mm256_unpacklo_epi8(_mm256_setzero_si256(), bytes), 7);
  }
  static __m256i plainCodes(__m256i bytes) {
    return _mm256_srai_epi16(_mm256_unpackhi_epi8(_mm256_setzero_si256(), bytes), 8);
  }
  template <int kValue>
  static __m256i splat() {
    return _mm256_set1_epi16(kValue);
  }
  static __m256i add(__m256i a, __m256i b) { return _mm256_add_epi16(a, b); }
  static __m256i subtract(__m256i a, __m256i b) { return _mm256_sub_epi16(a, b); }
  static __m256i bitAnd(__m256i a, __m256i b) { return _mm256_and_si256(a, b); }
  static __m256i abs(__m256i words) { return _mm256_abs_epi16(words); }
  static __m256i signs(__m256i words) { return _mm256_srai_epi16(words, 15); }
  template <int kFactor>
  static __m256i mulHigh(__m256i words) {
    return _mm256_mulhi_epu16(words, _mm256_set1_epi16(kFactor));
  }
  template <int kFactor>
  static __m256i mulLow(__m256i words) {
    return _mm256_mullo_epi16(words, _mm256_set1_epi16(kFactor));
  }
  static __m256i pairwiseAdd(__m256i a, __m256i b) { return _mm256_hadd_epi16(a, b); }
  // Packed, lane 0's words are bits 0-7 of the byte mask, lane 1's 16-23.
  static unsigned zeroWordBits(__m256i words) {
    const __m256i zero = _mm256_cmpeq_epi16(words, _mm256_setzero_si256());
    const auto bits = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_packs_epi16(zero, zero)));
    return (bits & 0xFFU) | (bits >> 8 & 0xFF00U);
  }
};

#include "vector_algorithms.hpp"

}  // namespace avx2

struct Avx2 : avx2::Algorithms<Avx2> {
  static constexpr const char* kName = "avx2";
  static constexpr bool kCountsBits = true;      // POPCNT
  static constexpr auto supported = cpuHasAvx2;  // outside the region: any CPU runs it
};
CARDCHECK_END_TARGET_REGION

}  // namespace cardcheck::isa

#endif  // CARDCHECK_X86_64
