// The AVX2 implementation: eight lines at a time, each compacted into one
// 16-byte lane. Compiled per function for AVX2 in a baseline binary and
// chosen only when the CPU has it. Uses card.hpp (the line layout and its
// windows) and isa/target.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "../card.hpp"
#include "target.hpp"

#if CARDCHECK_X86_64

namespace cardcheck::isa {

namespace avx2 {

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
  return kUniformLineLength;  // more slots than head digits: caught below
}

constexpr bool compactionFits() {
  for (std::size_t slot = 0; slot < 16; ++slot) {
    if (slotOffset(slot) >= kUniformLineLength) return false;
  }
  return true;
}
static_assert(compactionFits(), "every slot of a compacted line holds a digit");

template <class Byte>
constexpr std::array<std::int8_t, 16> perSlot(Byte byte) {
  std::array<std::int8_t, 16> bytes{};
  for (std::size_t slot = 0; slot < 16; ++slot) bytes[slot] = static_cast<std::int8_t>(byte(slot));
  return bytes;
}

// Shuffle of the head window into the slots that take a head digit (-1
// gives 0 elsewhere), and the blend mask that picks them.
inline constexpr auto kHeadToSlots = perSlot([](std::size_t slot) {
  return slotTakesHeadDigit(slot) ? static_cast<int>(slotOffset(slot)) : -1;
});
inline constexpr auto kHeadSlots =
    perSlot([](std::size_t slot) { return slotTakesHeadDigit(slot) ? -1 : 0; });
inline constexpr auto kDoubledSlots =
    perSlot([](std::size_t slot) { return layout::isDoubled(slotOffset(slot)) ? -1 : 0; });
// What a digit adds at a doubled place, by digit value, from the exact table.
inline constexpr auto kDoubledDigitSums =
    perSlot([](std::size_t value) { return value < 10 ? kDoubledContribution['0' + value] : 0; });

CARDCHECK_TARGET_AVX2 inline __m256i both(const std::array<std::int8_t, 16>& bytes) {
  return _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data())));
}

CARDCHECK_TARGET_AVX2 inline __m256i load2x128(const unsigned char* low,
                                               const unsigned char* high) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

// Totals of the lines at `low` and `high` (20 readable bytes each), in dword
// 0 of each lane, for the lanes whose 16 digit places hold digits; isDigit
// gets all-ones bytes where they do. `tail` is the offset 4..19 window.
CARDCHECK_TARGET_AVX2 inline __m256i linePairTotal(const unsigned char* low,
                                                   const unsigned char* high, __m256i& isDigit,
                                                   __m256i& tail) {
  const __m256i head = load2x128(low, high);
  tail = load2x128(low + kTailStart, high + kTailStart);
  const __m256i digits =
      _mm256_blendv_epi8(tail, _mm256_shuffle_epi8(head, both(kHeadToSlots)), both(kHeadSlots));
  const __m256i value = _mm256_sub_epi8(digits, _mm256_set1_epi8('0'));
  isDigit = _mm256_cmpeq_epi8(_mm256_min_epu8(value, _mm256_set1_epi8(9)), value);
  // A byte that is no digit counts at least 240, more than a line of digits
  // can total (144), which marks its line in the total itself.
  const __m256i contribution =
      _mm256_or_si256(_mm256_blendv_epi8(value, _mm256_shuffle_epi8(both(kDoubledDigitSums), value),
                                         both(kDoubledSlots)),
                      _mm256_andnot_si256(isDigit, _mm256_set1_epi8(static_cast<char>(0xF0))));
  const __m256i halves = _mm256_sad_epu8(contribution, _mm256_setzero_si256());
  return _mm256_add_epi32(halves, _mm256_shuffle_epi32(halves, _MM_SHUFFLE(1, 0, 3, 2)));
}

// The totals of four pairs (lines i and i + 4 in t[i]) as dword i = line i.
CARDCHECK_TARGET_AVX2 inline __m256i gatherTotals(const __m256i* t) {
  // Lane 0 holds lines 0..3, lane 1 lines 4..7.
  return _mm256_unpacklo_epi64(_mm256_unpacklo_epi32(t[0], t[1]),
                               _mm256_unpacklo_epi32(t[2], t[3]));
}

// Bit i set when total i is a multiple of ten.
CARDCHECK_TARGET_AVX2 inline unsigned multiplesOfTen(__m256i totals) {
  // (x * 6554) >> 16 is x / 10 for every total of digits (at most 144).
  const __m256i tenths = _mm256_mulhi_epu16(totals, _mm256_set1_epi16(6554));
  const __m256i remainder =
      _mm256_sub_epi16(totals, _mm256_mullo_epi16(tenths, _mm256_set1_epi16(10)));
  const __m256i pass = _mm256_cmpeq_epi32(remainder, _mm256_setzero_si256());
  return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(pass)));
}

// A block of uniform lines is read as it lies in memory, 32 bytes at a time:
// the five vectors of eight 20-byte lines. Every byte's role (digit, doubled
// digit, separator, LF) is fixed by its offset in the block, so the checks
// and the weights are per-byte constants and no line is gathered first.
inline constexpr std::size_t kBlockVectors = 5;
inline constexpr std::size_t kBlockBytes = 32 * kBlockVectors;
static_assert(kBlockBytes == 8 * kUniformLineLength, "eight lines fill the five vectors");

struct BlockConstants {
  // Each byte is checked as one unsigned range (uniformByteRange):
  // (byte + rangeStart) <= rangeLength, wrapping.
  alignas(32) std::array<std::int8_t, kBlockBytes> rangeStart{};
  alignas(32) std::array<std::uint8_t, kBlockBytes> rangeLength{};
  alignas(32) std::array<std::int8_t, kBlockBytes> doubled{};
  alignas(32) std::array<std::int8_t, kBlockBytes> digitWeight{};
  // Where the total of each 4-byte group goes: byte (line % 4) of a dword.
  alignas(32) std::array<std::uint32_t, kBlockBytes / 4> groupShift{};
};

inline constexpr BlockConstants kBlock = [] {
  BlockConstants constants;
  for (std::size_t at = 0; at < kBlockBytes; ++at) {
    const std::size_t offset = at % kUniformLineLength;
    const ByteRange range = uniformByteRange(offset);
    constants.rangeStart[at] = static_cast<std::int8_t>(-static_cast<int>(range.start));
    constants.rangeLength[at] = static_cast<std::uint8_t>(range.length);
    constants.doubled[at] = layout::isDoubled(offset) ? -1 : 0;
    constants.digitWeight[at] = layout::isDigitPlace(offset) ? 1 : 0;
  }
  for (std::size_t group = 0; group < kBlockBytes / 4; ++group) {
    constants.groupShift[group] = groupTotalShift(group);
  }
  return constants;
}();

// x % 10 == 0 for a byte x = 16h + l is (6h + l) % 10 == 0: one lookup of
// each nibble and a compare, exact for every byte.
inline constexpr auto kSixTimesHighMod10 = perSlot([](std::size_t h) { return 6 * h % 10; });
inline constexpr auto kLowComplementMod10 =
    perSlot([](std::size_t l) { return (10 - l % 10) % 10; });

CARDCHECK_TARGET_AVX2 inline __m256i constant(const void* bytes) {
  return _mm256_load_si256(static_cast<const __m256i*>(bytes));
}

// Vector k of a block: its range failures are or-ed into `bad`; returns the
// totals of its eight 4-byte groups, each shifted to the byte of its line.
CARDCHECK_TARGET_AVX2 inline __m256i blockVector(const unsigned char* block, std::size_t k,
                                                 __m256i& bad) {
  const __m256i shifted =
      _mm256_add_epi8(constant(&kBlock.rangeStart[32 * k]),
                      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * k)));
  bad = _mm256_or_si256(bad, _mm256_subs_epu8(shifted, constant(&kBlock.rangeLength[32 * k])));
  // At digit places `shifted` is the digit's value.
  const __m256i contribution =
      _mm256_blendv_epi8(shifted, _mm256_shuffle_epi8(both(kDoubledDigitSums), shifted),
                         constant(&kBlock.doubled[32 * k]));
  const __m256i groups =
      _mm256_madd_epi16(_mm256_maddubs_epi16(contribution, constant(&kBlock.digitWeight[32 * k])),
                        _mm256_set1_epi16(1));
  return _mm256_sllv_epi32(groups, constant(&kBlock.groupShift[8 * k]));
}

// A block's line totals in the bytes of each lane's four dwords: byte i of
// the lane's dwords added up is line i's total (lines 0-3 in the low lane,
// 4-7 in the high); the last additions are left to the caller. Range
// failures are or-ed into `bad`.
CARDCHECK_TARGET_AVX2 inline __m256i blockDwordTotals(const unsigned char* block, __m256i& bad) {
  // The five vectors spelled out: at -O2, as packagers build, a loop over
  // them stays a loop and their totals go through the stack.
  static_assert(kBlockVectors == 5);
  const __m256i groups[] = {blockVector(block, 0, bad), blockVector(block, 1, bad),
                            blockVector(block, 2, bad), blockVector(block, 3, bad),
                            blockVector(block, 4, bad)};
  // Lines 0-3 are the first 80 bytes: vectors 0 and 1 and the low lane of
  // vector 2; lines 4-7 the rest. Each line's groups add up in its own byte
  // (a line totals at most 144, so no byte carries into the next).
  static_assert(4 * kUniformLineLength == 2 * 32 + 16);
  const __m256i low = _mm256_add_epi32(groups[0], groups[1]);
  const __m256i high = _mm256_add_epi32(groups[3], groups[4]);
  return _mm256_add_epi32(_mm256_add_epi32(_mm256_permute2x128_si256(low, high, 0x20),
                                           _mm256_permute2x128_si256(low, high, 0x31)),
                          groups[2]);
}

// Bit i set when byte i of `totals` is a multiple of ten.
CARDCHECK_TARGET_AVX2 inline unsigned multipleOfTenBytes(__m256i totals) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i pass = _mm256_cmpeq_epi8(
      _mm256_shuffle_epi8(both(kSixTimesHighMod10),
                          _mm256_and_si256(_mm256_srli_epi16(totals, 4), nibble)),
      _mm256_shuffle_epi8(both(kLowComplementMod10), _mm256_and_si256(totals, nibble)));
  return static_cast<unsigned>(_mm256_movemask_epi8(pass));
}

}  // namespace avx2

struct Avx2 {
  static constexpr const char* kName = "avx2";
  static constexpr std::size_t kBlockLines = 8;
  static bool supported() { return cpuHasAvx2(); }

  CARDCHECK_TARGET_AVX2 static int uniformBlock(const unsigned char* block) {
    __m256i bad = _mm256_setzero_si256();
    __m256i totals = avx2::blockDwordTotals(block, bad);
    if (_mm256_testz_si256(bad, bad) == 0) return -1;
    totals = _mm256_add_epi32(totals, _mm256_shuffle_epi32(totals, _MM_SHUFFLE(1, 0, 3, 2)));
    totals = _mm256_add_epi32(totals, _mm256_shuffle_epi32(totals, _MM_SHUFFLE(2, 3, 0, 1)));
    // Bytes 0-3 of each lane: lines 0-3 and 4-7.
    const unsigned bits = avx2::multipleOfTenBytes(totals);
    return static_cast<int>((bits & 0xFU) | (bits >> 12 & 0xF0U));
  }

  // Four blocks at once: their totals share the last additions and the test
  // for multiples of ten, which one block alone spends a sixth of its time on.
  // False when any of them is not uniform (the masks are then meaningless).
  static constexpr std::size_t kBlocksAtOnce = 4;
  CARDCHECK_TARGET_AVX2 static bool uniformBlocks(const unsigned char* first, unsigned* masks) {
    __m256i bad = _mm256_setzero_si256();
    const __m256i block0 = avx2::blockDwordTotals(first, bad);
    const __m256i block1 = avx2::blockDwordTotals(first + avx2::kBlockBytes, bad);
    const __m256i block2 = avx2::blockDwordTotals(first + 2 * avx2::kBlockBytes, bad);
    const __m256i block3 = avx2::blockDwordTotals(first + 3 * avx2::kBlockBytes, bad);
    if (_mm256_testz_si256(bad, bad) == 0) return false;
    // Dword k of each lane: block k's four line totals, one per byte.
    const __m256i totals =
        _mm256_hadd_epi32(_mm256_hadd_epi32(block0, block1), _mm256_hadd_epi32(block2, block3));
    const unsigned bits = avx2::multipleOfTenBytes(totals);
    const auto maskOf = [bits](unsigned k) {
      return (bits >> (4 * k) & 0xFU) | (bits >> (16 + 4 * k) & 0xFU) << 4;
    };
    masks[0] = maskOf(0);
    masks[1] = maskOf(1);
    masks[2] = maskOf(2);
    masks[3] = maskOf(3);
    return true;
  }

  // Lines whose digit places hold other bytes go through the table path,
  // those of `care` only.
  CARDCHECK_TARGET_AVX2 static unsigned anyShapeLines(const unsigned char* base,
                                                      const std::uint32_t* starts, unsigned care) {
    __m256i t[4];
    for (std::size_t pair = 0; pair < 4; ++pair) {
      __m256i isDigit;
      __m256i tail;
      t[pair] = avx2::linePairTotal(base + starts[pair], base + starts[pair + 4], isDigit, tail);
    }
    const __m256i totals = avx2::gatherTotals(t);
    const auto notDigits = static_cast<unsigned>(_mm256_movemask_ps(
        _mm256_castsi256_ps(_mm256_cmpgt_epi32(totals, _mm256_set1_epi32(144)))));
    unsigned mask = avx2::multiplesOfTen(totals) & ~notDigits;
    for (unsigned others = notDigits & care; others != 0; others &= others - 1) {
      const auto line = static_cast<unsigned>(__builtin_ctz(others));
      mask |= static_cast<unsigned>(cardPasses(base + starts[line])) << line;
    }
    return mask;
  }

  CARDCHECK_TARGET_AVX2 static std::uint64_t lfMask64(const unsigned char* p) {
    const __m256i lf = _mm256_set1_epi8('\n');
    const auto low = static_cast<std::uint32_t>(_mm256_movemask_epi8(
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), lf)));
    const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), lf)));
    return low | std::uint64_t{high} << 32;
  }

  // tzcnt of 0 is 64, harmless where the scanning loop uses it.
  CARDCHECK_TARGET_AVX2 static std::uint32_t lowestBit(std::uint64_t mask) {
    return static_cast<std::uint32_t>(_tzcnt_u64(mask));
  }

  // The verdicts of the kBlockLines lines ending at base + lfs[i], the first
  // starting at base + firstStart, with the length and CR rule applied: the
  // group's starts and lengths in one vector each.
  CARDCHECK_TARGET_AVX2 static unsigned linesEndingAt(const unsigned char* base,
                                                      std::uint32_t firstStart,
                                                      const std::uint32_t* lfs) {
    const __m256i lf = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lfs));
    const __m256i starts = _mm256_blend_epi32(
        _mm256_add_epi32(_mm256_permutevar8x32_epi32(lf, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6)),
                         _mm256_set1_epi32(1)),
        _mm256_set1_epi32(static_cast<int>(firstStart)), 0x01);
    const __m256i lengths = _mm256_sub_epi32(lf, starts);
    auto longLines = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(
        _mm256_cmpgt_epi32(lengths, _mm256_set1_epi32(static_cast<int>(kReadWidth) - 1)))));
    alignas(32) std::uint32_t start[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(start), starts);
    auto exactly19 = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(
        _mm256_cmpeq_epi32(lengths, _mm256_set1_epi32(static_cast<int>(kReadWidth))))));
    for (; exactly19 != 0; exactly19 &= exactly19 - 1) {
      const auto i = static_cast<unsigned>(__builtin_ctz(exactly19));
      if (base[start[i] + kReadWidth - 1] == '\r') longLines &= ~(1U << i);
    }
    return anyShapeLines(base, start, longLines) & longLines;
  }

  // Runs code written for any instruction set compiled for AVX2, so that the
  // primitives above inline into it. They cannot be marked always_inline (the
  // generic code that calls them is not built for AVX2), and at -O2 the block
  // check stayed a call: flattening took a pinned 200 MB scan at -O2 from
  // 15.4 to 12.6 ms, the time -O3 takes.
  template <class Generic, class... Args>
  [[gnu::flatten]] CARDCHECK_TARGET_AVX2 static auto compiled(Args... args) {
    return Generic::template run<Avx2>(args...);
  }
};

}  // namespace cardcheck::isa

#endif  // CARDCHECK_X86_64
