// The AVX2 implementation: eight lines at a time, each compacted into one
// 16-byte lane. Compiled per function for AVX2 in a baseline binary and
// chosen only when the CPU has it. Uses card.hpp (the line layout and its
// windows) and target.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "../card.hpp"
#include "block.hpp"
#include "target.hpp"

#if CARDCHECK_X86_64

namespace cardcheck::isa {

namespace avx2 {

using layout::LineEnd;
using lineWindows::kTailStart;

// The 16 digits of a line are gathered into one lane: the tail window holds
// 12 of them, and its four other bytes (the separators and the LF) take the
// head-only digits, in order. Each lane is then pure digits, so the checks
// and the arithmetic run once per line instead of once per window.
constexpr bool slotTakesHeadDigit(std::size_t slot) {
  return !layout::isDigitPlace(kTailStart + slot);
}

// The line offset whose digit compacted slot `slot` holds.
constexpr std::size_t slotOffset(std::size_t slot) {
  if (!slotTakesHeadDigit(slot)) return kTailStart + slot;
  std::size_t rank = 0;
  for (std::size_t before = 0; before < slot; ++before) rank += slotTakesHeadDigit(before) ? 1 : 0;
  for (std::size_t offset = 0; offset < kTailStart; ++offset) {
    if (layout::isDigitPlace(offset) && rank-- == 0) return offset;
  }
  return layout::kUniformLength;  // more slots than head digits: caught below
}

constexpr bool compactionFits() {
  for (std::size_t slot = 0; slot < 16; ++slot) {
    if (slotOffset(slot) >= layout::kUniformLength) return false;
  }
  return true;
}
static_assert(compactionFits(), "every slot of a compacted line holds a digit");

// A constant of one byte per slot, the same in both lanes, in memory: the
// loops take it as an operand (see splat below).
template <class Byte>
constexpr std::array<std::int8_t, 32> perSlot(Byte byte) {
  std::array<std::int8_t, 32> bytes{};
  for (std::size_t at = 0; at < 32; ++at) bytes[at] = static_cast<std::int8_t>(byte(at % 16));
  return bytes;
}

// Shuffle of the head window into the slots that take a head digit (-1
// gives 0 elsewhere), and the blend mask that picks them.
alignas(32) inline constexpr auto kHeadToSlots = perSlot([](std::size_t slot) {
  return slotTakesHeadDigit(slot) ? static_cast<int>(slotOffset(slot)) : -1;
});
alignas(32) inline constexpr auto kHeadSlots = perSlot([](std::size_t slot) {
  return slotTakesHeadDigit(slot) ? -1 : 0;
});
alignas(32) inline constexpr auto kDoubledSlots = perSlot([](std::size_t slot) {
  return layout::isDoubled(slotOffset(slot)) ? -1 : 0;
});

// A 32-byte constant from memory (32-byte aligned).
CARDCHECK_TARGET_AVX2 inline __m256i constant(const void* bytes) {
  return _mm256_load_si256(static_cast<const __m256i*>(bytes));
}

// A constant of one value in every element, from memory. An empty asm that
// hid the value from the compiler (so that a loop short of registers would
// not build it again from an immediate each round) measured no faster with
// GCC 12: pinned, 10M lines, every shape within 1%; 1M lines took 0.4%
// fewer instructions without it mixed and 0.5% fewer with non-digits
// (callgrind), 0.15% more with trailing fields.
template <class T, T kValue>
alignas(32) inline constexpr auto kSplat = [] {
  std::array<T, 32 / sizeof(T)> values{};
  values.fill(kValue);
  return values;
}();
template <class T, T kValue>
CARDCHECK_TARGET_AVX2 inline __m256i splat() {
  return constant(kSplat<T, kValue>.data());
}

CARDCHECK_TARGET_AVX2 inline __m256i load2x128(const unsigned char* low,
                                               const unsigned char* high) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

// The lines at `low` and `high` (20 readable bytes each) compacted, one per
// lane: slot k holds the byte at offset slotOffset(k) of its line.
CARDCHECK_TARGET_AVX2 inline __m256i compactPair(const unsigned char* low,
                                                 const unsigned char* high) {
  const __m256i head = load2x128(low, high);
  const __m256i tail = load2x128(low + kTailStart, high + kTailStart);
  return _mm256_blendv_epi8(tail, _mm256_shuffle_epi8(head, constant(kHeadToSlots.data())),
                            constant(kHeadSlots.data()));
}

// Totals of two compacted lines, in dword 0 of each lane, for the lanes
// whose 16 slots hold digits.
CARDCHECK_TARGET_AVX2 inline __m256i digitPairTotal(__m256i digits) {
  const __m256i value = _mm256_sub_epi8(digits, splat<char, '0'>());
  const __m256i isDigit = _mm256_cmpeq_epi8(_mm256_min_epu8(value, splat<char, 9>()), value);
  // A byte that is no digit counts at least 240, more than a line of digits
  // can total (144), which marks its line in the total itself.
  const __m256i contribution = _mm256_or_si256(
      _mm256_blendv_epi8(value, _mm256_shuffle_epi8(constant(kDoubledDigitSums.data()), value),
                         constant(kDoubledSlots.data())),
      _mm256_andnot_si256(isDigit, splat<std::uint8_t, 0xF0>()));
  const __m256i halves = _mm256_sad_epu8(contribution, _mm256_setzero_si256());
  return _mm256_add_epi32(halves, _mm256_shuffle_epi32(halves, _MM_SHUFFLE(1, 0, 3, 2)));
}

// The totals of four pairs (lines i and i + 4 in t[i]) as dword i = line i.
CARDCHECK_TARGET_AVX2 inline __m256i gatherTotals(const __m256i* t) {
  // Lane 0 holds lines 0..3, lane 1 lines 4..7.
  return _mm256_unpacklo_epi64(_mm256_unpacklo_epi32(t[0], t[1]),
                               _mm256_unpacklo_epi32(t[2], t[3]));
}

// The eight lines starting at lineAt(i) compacted, lines k and k + 4 in
// digits[k].
template <class LineAt>
CARDCHECK_TARGET_AVX2 inline void compactLines(LineAt lineAt, __m256i* digits) {
#pragma GCC unroll 4
  for (std::size_t pair = 0; pair < 4; ++pair) {
    digits[pair] = compactPair(lineAt(pair), lineAt(pair + 4));
  }
}

// The totals of the eight lines starting at lineAt(i), as dword i;
// nonDigits gets bit i set for a line with a byte other than a digit in its
// digit places (its total then exceeds 144), and digits the compacted
// lines, for the exact evaluation of those.
template <class LineAt>
CARDCHECK_TARGET_AVX2 inline __m256i eightLineTotals(LineAt lineAt, unsigned& nonDigits,
                                                     __m256i* digits) {
  compactLines(lineAt, digits);
  __m256i t[4];
#pragma GCC unroll 4
  for (std::size_t pair = 0; pair < 4; ++pair) t[pair] = digitPairTotal(digits[pair]);
  const __m256i totals = gatherTotals(t);
  nonDigits = static_cast<unsigned>(_mm256_movemask_ps(
      _mm256_castsi256_ps(_mm256_cmpgt_epi32(totals, splat<std::int32_t, kMaxDigitTotal>()))));
  return totals;
}

// Bit i set when total i is a multiple of ten.
CARDCHECK_TARGET_AVX2 inline unsigned multiplesOfTen(__m256i totals) {
  // (x * kTenth) >> 16 is x / 10 for every x below 2^14: totals of digits
  // are at most kMaxDigitTotal, the exact evaluation's sums less than 5200. Each 16-bit
  // half is tested, so a bit set above the low half fails the line.
  const __m256i tenths = _mm256_mulhi_epu16(totals, splat<std::int16_t, kTenth>());
  const __m256i remainder =
      _mm256_sub_epi16(totals, _mm256_mullo_epi16(tenths, splat<std::int16_t, 10>()));
  const __m256i pass = _mm256_cmpeq_epi32(remainder, _mm256_setzero_si256());
  return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(pass)));
}

// The exact evaluation of compacted lines whatever their bytes, in place of
// the table path. Only each line's total mod 10 decides its verdict, so
// every place may add any value congruent to what it adds exactly.
//
// A doubled place adds the digits of v = 2 * code - 96, a minus sign -3. For
// a = |v| (at most 352) those add up to a - 9 * (a / 10 + a / 100), which is
// a + a / 10 + a / 100 mod 10: no multiply by 9.
constexpr int doubledCongruent(int code) {
  const int v = 2 * code - 96;
  const int a = v < 0 ? -v : v;
  return a + a / 10 + a / 100 - (v < 0 ? 3 : 0);
}

// The divisions as the vectors take them: the high half of a * kTenth and
// of a * kHundredth.
constexpr bool divisionsHold() {
  for (int a = 0; a <= 352; ++a) {
    if ((a * kTenth) >> 16 != a / 10 || (a * kHundredth) >> 16 != a / 100) return false;
  }
  return true;
}

constexpr bool doubledCongruentHolds() {
  for (int byte = 0; byte < 256; ++byte) {
    const int difference = doubledCongruent(signedCode(static_cast<unsigned char>(byte))) -
                           kDoubledContribution[static_cast<std::size_t>(byte)];
    if (difference % 10 != 0) return false;
  }
  return true;
}
static_assert(divisionsHold() && doubledCongruentHolds());

// A plain place adds its code here, the 48 it lacks taken off in the bias.
// The sums of a line's eight plain and eight doubled places lie between:
constexpr int congruentBound(bool highest) {
  int bound = doubledCongruent(0);
  for (int code = -128; code < 128; ++code) {
    const int value = doubledCongruent(code);
    bound = highest == (value > bound) ? value : bound;
  }
  return bound;
}
inline constexpr int kLeastLineSum = 8 * -128 + 8 * congruentBound(false);
inline constexpr int kMostLineSum = 8 * 127 + 8 * congruentBound(true);
// Added to every line's sum: the plain places' 8 * -48, and a multiple of ten
// that makes every sum positive.
inline constexpr int kLineSumBias = (-kLeastLineSum + 8 * 48 + 9) / 10 * 10 - 8 * 48;
static_assert(kLeastLineSum + kLineSumBias >= 0);
static_assert(kMostLineSum + kLineSumBias < 16384, "multiplesOfTen is exact below 2^14");

// The slots in the order the evaluation takes them: per lane, the doubled
// places in bytes 0-7, the plain ones in bytes 8-15.
constexpr std::size_t doubledThenPlain(std::size_t byte) {
  const bool doubled = byte < 8;
  std::size_t rank = byte % 8;
  for (std::size_t slot = 0; slot < 16; ++slot) {
    if (layout::isDoubled(slotOffset(slot)) == doubled && rank-- == 0) return slot;
  }
  return 16;
}

// The slot of the 19th character, where a CR shortens a line of exactly 19
// characters (its LF right after) below what the checksum reads.
constexpr std::size_t lastCharacterSlot() {
  for (std::size_t slot = 0; slot < 16; ++slot) {
    if (slotOffset(slot) == kReadWidth - 1) return slot;
  }
  return 16;
}
static_assert(lastCharacterSlot() == 14, "a CR there flags bits 16-23 of the lane's last dword");

alignas(32) inline constexpr auto kDoubledThenPlain = perSlot(doubledThenPlain);
alignas(32) inline constexpr auto kCrFlag = perSlot([](std::size_t slot) {
  return slot == lastCharacterSlot() ? 1 : 0;
});

// Four dwords of a lane adding up to its line's sum, and with kCrRule its
// CR flag (0x10000 when the 19th character is a CR).
template <bool kCrRule>
CARDCHECK_TARGET_AVX2 inline __m256i exactPairSums(__m256i digits) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ordered = _mm256_shuffle_epi8(digits, constant(kDoubledThenPlain.data()));
  // The doubled places as words, v = 2 * code - 96, and their congruent
  // digit sums.
  const __m256i doubled = _mm256_sub_epi16(
      _mm256_srai_epi16(_mm256_unpacklo_epi8(zero, ordered), 7), splat<std::int16_t, 96>());
  const __m256i magnitude = _mm256_abs_epi16(doubled);
  const __m256i tensAndHundreds =
      _mm256_add_epi16(_mm256_mulhi_epu16(magnitude, splat<std::int16_t, kTenth>()),
                       _mm256_mulhi_epu16(magnitude, splat<std::int16_t, kHundredth>()));
  const __m256i minusSigns =
      _mm256_and_si256(_mm256_srai_epi16(doubled, 15), splat<std::int16_t, -3>());
  const __m256i congruent =
      _mm256_add_epi16(_mm256_add_epi16(magnitude, tensAndHundreds), minusSigns);
  // The plain places' codes, beside them.
  const __m256i plain = _mm256_srai_epi16(_mm256_unpackhi_epi8(zero, ordered), 8);
  __m256i sums = _mm256_madd_epi16(_mm256_add_epi16(congruent, plain), splat<std::int16_t, 1>());
  if constexpr (kCrRule) {
    sums = _mm256_add_epi32(sums, _mm256_and_si256(_mm256_cmpeq_epi8(digits, splat<char, '\r'>()),
                                                   constant(kCrFlag.data())));
  }
  return sums;
}

// Bit i set when compacted line i (digits[i % 4], lane i / 4) passes by the
// exact rule for any bytes; with kCrRule, a line of `exactly19` (dword i all
// ones: its LF right after the 19th character) with a CR as that character
// does not.
template <bool kCrRule>
CARDCHECK_TARGET_AVX2 inline unsigned exactPasses(const __m256i* digits, __m256i exactly19) {
  // Dword i of lane 0 is line i's sum, of lane 1 line i + 4's.
  const __m256i sums = _mm256_hadd_epi32(
      _mm256_hadd_epi32(exactPairSums<kCrRule>(digits[0]), exactPairSums<kCrRule>(digits[1])),
      _mm256_hadd_epi32(exactPairSums<kCrRule>(digits[2]), exactPairSums<kCrRule>(digits[3])));
  __m256i totals = _mm256_add_epi32(sums, splat<std::int32_t, kLineSumBias>());
  if constexpr (kCrRule) {
    totals = _mm256_and_si256(totals, _mm256_or_si256(exactly19, splat<std::int32_t, 0xFFFF>()));
  }
  return multiplesOfTen(totals);
}

// A block of lines is read as it lies in memory, 32 bytes at a time: eight
// 20-byte lines are five vectors, eight 21-byte lines five and an 8-byte
// tail (byte_block.hpp), with this vector type.
struct Vector {
  static constexpr std::size_t kBytes = 32;
  using Bytes = __m256i;
  using Words = __m256i;
  using Dwords = __m256i;
  CARDCHECK_TARGET_AVX2 static __m256i load(const unsigned char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  CARDCHECK_TARGET_AVX2 static __m256i constant(const void* table) { return avx2::constant(table); }
  CARDCHECK_TARGET_AVX2 static __m256i loadLow8(const unsigned char* p) {
    return _mm256_zextsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  }
  CARDCHECK_TARGET_AVX2 static __m256i add(__m256i a, __m256i b) { return _mm256_add_epi8(a, b); }
  CARDCHECK_TARGET_AVX2 static __m256i saturatingSubtract(__m256i a, __m256i b) {
    return _mm256_subs_epu8(a, b);
  }
  CARDCHECK_TARGET_AVX2 static __m256i bitOr(__m256i a, __m256i b) { return _mm256_or_si256(a, b); }
  CARDCHECK_TARGET_AVX2 static __m256i digitContributions(__m256i values, __m256i doubled) {
    return _mm256_blendv_epi8(
        values, _mm256_shuffle_epi8(constant(kDoubledDigitSums.data()), values), doubled);
  }
  CARDCHECK_TARGET_AVX2 static __m256i pairSums(__m256i bytes, __m256i weights) {
    return _mm256_maddubs_epi16(bytes, weights);
  }
  CARDCHECK_TARGET_AVX2 static __m256i groupSums(__m256i words) {
    return _mm256_madd_epi16(words, splat<std::int16_t, 1>());
  }
  CARDCHECK_TARGET_AVX2 static __m256i groupSums(__m256i words, const std::int16_t* weights) {
    return _mm256_madd_epi16(words, constant(weights));
  }
  CARDCHECK_TARGET_AVX2 static __m256i shiftLeft(__m256i dwords, const std::uint32_t* shifts) {
    return _mm256_sllv_epi32(dwords, constant(shifts));
  }
  CARDCHECK_TARGET_AVX2 static __m256i zeroDwords() { return _mm256_setzero_si256(); }
  CARDCHECK_TARGET_AVX2 static __m256i addDwords(__m256i a, __m256i b) {
    return _mm256_add_epi32(a, b);
  }
  CARDCHECK_TARGET_AVX2 static __m256i andDwords(__m256i dwords, const std::uint32_t* mask) {
    return _mm256_and_si256(dwords, constant(mask));
  }
  CARDCHECK_TARGET_AVX2 static __m256i andNotDwords(__m256i dwords, const std::uint32_t* mask) {
    return _mm256_andnot_si256(constant(mask), dwords);
  }
  template <char kByte>
  CARDCHECK_TARGET_AVX2 static __m256i equal(__m256i bytes) {
    return _mm256_cmpeq_epi8(bytes, splat<char, kByte>());
  }
  CARDCHECK_TARGET_AVX2 static std::uint64_t bits64(const __m256i* found) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(found[0])) |
           std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(found[1]))} << 32;
  }
};

// The algorithms over the vector type, their functions built for AVX2.
#define CARDCHECK_VECTOR_TARGET CARDCHECK_TARGET_AVX2
#include "byte_block.hpp"
#include "vector_algorithms.hpp"
#undef CARDCHECK_VECTOR_TARGET

// A block's line totals, in the bytes of each lane's four dwords: byte i of
// the lane's dwords added up is line i's total (lines 0-3 in the low lane,
// 4-7 in the high); the last additions are left to the caller. Forced
// inline: when it was called from a block check of one block as well as
// from blocks at once, GCC kept it a call in the latter, and 1M uniform
// lines took 17% more instructions (callgrind).
template <LineEnd kEnd>
[[gnu::always_inline]] CARDCHECK_TARGET_AVX2 inline __m256i blockDwordTotals(
    const unsigned char* block, __m256i& bad) {
  using Reading = ByteBlock<kEnd>;
  Quarters sums;
  Reading::totals(block, bad, sums, typename Reading::Vectors());
  return _mm256_add_epi32(
      _mm256_add_epi32(_mm256_permute2x128_si256(sums.first, sums.second, 0x20),
                       _mm256_permute2x128_si256(sums.first, sums.second, 0x31)),
      sums.byLane);
}

// Where vector k of a block has an LF off its place, or no CR at a CR's
// place: all ones there.
template <LineEnd kEnd, std::size_t k>
CARDCHECK_TARGET_AVX2 inline __m256i misplacedEnds(const unsigned char* block) {
  const auto& c = ByteBlock<kEnd>::kTables;
  const __m256i bytes = ByteBlock<kEnd>::template load<k>(block);
  const __m256i lfs =
      _mm256_xor_si256(_mm256_cmpeq_epi8(bytes, splat<char, '\n'>()), constant(&c.lfPlace[32 * k]));
  if constexpr (kEnd == LineEnd::kCrLf) {
    return _mm256_or_si256(lfs, _mm256_andnot_si256(_mm256_cmpeq_epi8(bytes, splat<char, '\r'>()),
                                                    constant(&c.crPlace[32 * k])));
  } else {
    return lfs;
  }
}

// Whether every line of a block ends where the block has it: its LF at its
// place and nowhere else, and with a CR LF end its CR at its place. Then
// every other byte lies at a digit place or a separator.
template <LineEnd kEnd, std::size_t... k>
CARDCHECK_TARGET_AVX2 inline bool linesInPlace(const unsigned char* block,
                                               std::index_sequence<k...> /*vectors*/) {
  __m256i misplaced = _mm256_setzero_si256();
  ((misplaced = _mm256_or_si256(misplaced, misplacedEnds<kEnd, k>(block))), ...);
  return _mm256_testz_si256(misplaced, misplaced) != 0;
}

// Bit i set when byte i of `totals` is a multiple of ten.
CARDCHECK_TARGET_AVX2 inline unsigned byteMultiplesOfTen(__m256i totals) {
  const __m256i nibble = splat<char, 0x0F>();
  const __m256i pass = _mm256_cmpeq_epi8(
      _mm256_shuffle_epi8(constant(kSixTimesHighMod10.data()),
                          _mm256_and_si256(_mm256_srli_epi16(totals, 4), nibble)),
      _mm256_shuffle_epi8(constant(kLowComplementMod10.data()), _mm256_and_si256(totals, nibble)));
  return static_cast<unsigned>(_mm256_movemask_epi8(pass));
}

}  // namespace avx2

struct Avx2 {
  using LineEnd = layout::LineEnd;
  static constexpr const char* kName = "avx2";
  static constexpr std::size_t kBlockLines = 8;
  static constexpr bool kCountsBits = true;  // POPCNT
  // No block check of one block: after the check of several blocks at once
  // refuses a group, its blocks go to the exact form directly, as non-digits
  // tend to come throughout.
  static bool supported() { return cpuHasAvx2(); }

  // Four blocks at once: their totals share the last additions and the test
  // for multiples of ten, which one block alone spends a sixth of its time on.
  // False when a byte of any of them fails its range (the masks are then
  // meaningless).
  static constexpr std::size_t kBlocksAtOnce = 4;
  template <LineEnd kEnd>
  CARDCHECK_TARGET_AVX2 static bool blocks(const unsigned char* first, unsigned* masks) {
    constexpr std::size_t kBytes = Block<kEnd, 8>::kBytes;
    __m256i bad = _mm256_setzero_si256();
    const __m256i block0 = avx2::blockDwordTotals<kEnd>(first, bad);
    const __m256i block1 = avx2::blockDwordTotals<kEnd>(first + kBytes, bad);
    const __m256i block2 = avx2::blockDwordTotals<kEnd>(first + 2 * kBytes, bad);
    const __m256i block3 = avx2::blockDwordTotals<kEnd>(first + 3 * kBytes, bad);
    if (_mm256_testz_si256(bad, bad) == 0) return false;
    // Dword k of each lane: block k's four line totals, one per byte.
    const __m256i totals =
        _mm256_hadd_epi32(_mm256_hadd_epi32(block0, block1), _mm256_hadd_epi32(block2, block3));
    const unsigned bits = avx2::byteMultiplesOfTen(totals);
    const auto maskOf = [bits](unsigned k) {
      return (bits >> (4 * k) & 0xFU) | (bits >> (16 + 4 * k) & 0xFU) << 4;
    };
    masks[0] = maskOf(0);
    masks[1] = maskOf(1);
    masks[2] = maskOf(2);
    masks[3] = maskOf(3);
    return true;
  }

  // A block evaluated exactly whatever bytes its lines hold: -1 when a line
  // does not end where the block has it, otherwise the pass mask. With an
  // LF end each line has exactly 19 characters, so a CR as the last
  // shortens it. Once a block with non-digits turns up, the scanning loop
  // takes the rest of its run this way: in batches that have such lines,
  // whether the next block has one is a coin toss a branch would lose. In
  // place of the loop's exact block (the compacted lines' totals, then the
  // exact tables for lines of non-digits): 1M lines with a non-digit in one
  // line in ten took 25.2 million instructions instead of 30.0, mixed 48.0
  // instead of 48.3 (callgrind).
  template <LineEnd kEnd>
  CARDCHECK_TARGET_AVX2 static int exactBlock(const unsigned char* block) {
    if (!avx2::linesInPlace<kEnd>(block, typename avx2::ByteBlock<kEnd>::Vectors())) return -1;
    __m256i digits[4];
    avx2::compactLines(
        [block](std::size_t line) { return block + line * Block<kEnd, 8>::kLineLength; }, digits);
    constexpr bool kCrRule = kEnd == LineEnd::kLf;
    // Every line is exactly 19: a constant the compiler can see folds the
    // mask away.
    return static_cast<int>(avx2::exactPasses<kCrRule>(digits, _mm256_set1_epi32(-1)));
  }

  CARDCHECK_TARGET_AVX2 static std::uint64_t lfMask64(const unsigned char* p) {
    return avx2::lfMask64(p);
  }

  // tzcnt of 0 is 64, harmless where the scanning loop uses it.
  CARDCHECK_TARGET_AVX2 static std::uint32_t lowestBit(std::uint64_t mask) {
    return static_cast<std::uint32_t>(_tzcnt_u64(mask));
  }

  // The kBlockLines lines ending at base + lfs[i], the first starting at
  // base + firstStart: the pass mask of those of 19 characters or more
  // whose digit places hold digits, and which others of 19 or more the
  // table path must decide (a CR as the 19th character of a line of 19 is
  // one of the non-digits, so the length and CR rule applies there); with
  // kExact, every line of 19 or more evaluated exactly and none left over.
  // The group's starts and lengths are in one vector each. Against the
  // loop's own composite (starts and lengths one by one, then
  // anyShapeLines): 1M lines with trailing fields took 40.7 million
  // instructions instead of 46.8, mixed 48.0 instead of 54.6 (callgrind).
  // The form that leaves lines to the table path stays beside the exact
  // one: every group exact, as AVX-512 takes them, took 1.16x the time with
  // trailing fields (1.15-1.17x; the others within 1.5%), pinned on the
  // Zen 5, 10M lines, 21 rounds.
  template <bool kExact>
  CARDCHECK_TARGET_AVX2 static GroupVerdicts groupEndingAt(const unsigned char* base,
                                                           std::uint32_t firstStart,
                                                           const std::uint32_t* lfs) {
    const __m256i lf = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lfs));
    const __m256i starts = _mm256_blend_epi32(
        _mm256_add_epi32(_mm256_permutevar8x32_epi32(lf, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6)),
                         avx2::splat<std::int32_t, 1>()),
        _mm256_set1_epi32(static_cast<int>(firstStart)), 0x01);
    const __m256i lengths = _mm256_sub_epi32(lf, starts);
    const auto longLines = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(
        _mm256_cmpgt_epi32(lengths, avx2::splat<std::int32_t, kReadWidth - 1>()))));
    // The lines' addresses from the LFs before them: loads from memory the
    // addressing takes in, where the starts' vector would have to be taken
    // apart element by element.
    const auto lineAt = [base, firstStart, lfs](std::size_t line) {
      return line == 0 ? base + firstStart : base + lfs[line - 1] + 1;
    };
    if constexpr (kExact) {
      __m256i digits[4];
      avx2::compactLines(lineAt, digits);
      const __m256i exactly19 =
          _mm256_cmpeq_epi32(lengths, avx2::splat<std::int32_t, kReadWidth>());
      return {avx2::exactPasses<true>(digits, exactly19) & longLines, 0};
    } else {
      unsigned nonDigits = 0;
      __m256i digits[4];
      const __m256i totals = avx2::eightLineTotals(lineAt, nonDigits, digits);
      return {avx2::multiplesOfTen(totals) & ~nonDigits & longLines, nonDigits & longLines};
    }
  }

  // Runs code written for any instruction set compiled for AVX2, so that the
  // primitives above inline into it. They cannot be marked always_inline (the
  // generic code that calls them is not built for AVX2), and at -O2 the block
  // check stayed a call: flattening took a pinned 200 MB scan at -O2 from
  // 15.4 to 12.6 ms, the time -O3 takes.
  template <class Generic, class... Args>
  [[gnu::noinline, gnu::flatten]] CARDCHECK_TARGET_AVX2 static auto compiled(Args... args) {
    return Generic::template run<Avx2>(args...);
  }
};

}  // namespace cardcheck::isa

#endif  // CARDCHECK_X86_64
