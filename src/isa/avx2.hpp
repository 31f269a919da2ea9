// The AVX2 implementation: eight lines at a time, each compacted into one
// 16-byte lane. Compiled per function for AVX2 in a baseline binary and
// chosen only when the CPU has it. Uses card.hpp (the line layout and its
// windows) and isa/target.hpp.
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

// The totals of the eight lines starting at base + starts[i], as dword i;
// notDigits gets bit i set for a line with a byte other than a digit in its
// digit places (its total then exceeds 144).
CARDCHECK_TARGET_AVX2 inline __m256i eightLineTotals(const unsigned char* base,
                                                     const std::uint32_t* starts,
                                                     unsigned& notDigits) {
  __m256i t[4];
#pragma GCC unroll 4
  for (std::size_t pair = 0; pair < 4; ++pair) {
    __m256i isDigit;
    __m256i tail;
    t[pair] = linePairTotal(base + starts[pair], base + starts[pair + 4], isDigit, tail);
  }
  const __m256i totals = gatherTotals(t);
  notDigits = static_cast<unsigned>(
      _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(totals, _mm256_set1_epi32(144)))));
  return totals;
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

// A block of lines is read as it lies in memory, 32 bytes at a time: eight
// 20-byte lines are five vectors, eight 21-byte lines five and an 8-byte
// tail (read alone, so that no byte past the block is read, and zeros
// above it). Every byte's role (digit, doubled digit, separator, CR, LF) is
// fixed by its offset in the block, so the checks and the weights are
// per-byte constants and no line is gathered first.
template <LineEnd kEnd>
using Block8 = Block<kEnd, 8>;
template <LineEnd kEnd>
inline constexpr std::size_t kBlockVectors = (Block8<kEnd>::kBytes + 31) / 32;
static_assert(Block8<LineEnd::kLf>::slotsFit() && Block8<LineEnd::kCrLf>::slotsFit());

template <LineEnd kEnd>
struct BlockConstants {
  static constexpr std::size_t kBytes = 32 * kBlockVectors<kEnd>;
  // Each byte is checked as one unsigned range (lineByteRange):
  // (byte + rangeStart) <= rangeLength, wrapping.
  alignas(32) std::array<std::int8_t, kBytes> rangeStart{};
  alignas(32) std::array<std::uint8_t, kBytes> rangeLength{};
  alignas(32) std::array<std::int8_t, kBytes> doubled{};
  alignas(32) std::array<std::int8_t, kBytes> digitWeight{};
  alignas(32) std::array<std::uint32_t, kBytes / 8> digitBits{};  // of each vector
  // Where the total of each pair and each 4-byte group goes (Block).
  alignas(32) std::array<std::int16_t, kBytes / 2> pairWeight{};
  alignas(32) std::array<std::uint32_t, kBytes / 4> groupShift{};
  // All ones in the groups of lines 0-3.
  alignas(32) std::array<std::int32_t, kBytes / 4> firstQuad{};
};

template <LineEnd kEnd>
constexpr BlockConstants<kEnd> blockConstants() {
  using B = Block8<kEnd>;
  BlockConstants<kEnd> constants;
  for (std::size_t at = 0; at < constants.kBytes; ++at) {
    const ByteRange range = B::range(at);
    constants.rangeStart[at] = static_cast<std::int8_t>(-static_cast<int>(range.start));
    constants.rangeLength[at] = static_cast<std::uint8_t>(range.length);
    constants.doubled[at] = B::isDoubled(at) ? -1 : 0;
    constants.digitWeight[at] = B::isDigitPlace(at) ? 1 : 0;
    if (B::isDigitPlace(at)) constants.digitBits[at / 32] |= 1U << (at % 32);
  }
  for (std::size_t pair = 0; pair < constants.kBytes / 2; ++pair) {
    constants.pairWeight[pair] = static_cast<std::int16_t>(B::pairWeight(pair));
  }
  for (std::size_t group = 0; group < constants.kBytes / 4; ++group) {
    constants.groupShift[group] = B::groupShift(group);
    constants.firstQuad[group] = B::groupQuad(group) == 0 ? -1 : 0;
  }
  return constants;
}

template <LineEnd kEnd>
inline constexpr BlockConstants<kEnd> kBlock = blockConstants<kEnd>();

// How vector k's group totals split between lines 0-3 and lines 4-7: all
// to one, by lane (low lane to 0-3, high lane to 4-7, the order the totals
// are gathered in), or group by group.
enum class Quads : unsigned char { kFirst, kSecond, kByLane, kMixed };

template <LineEnd kEnd>
constexpr Quads quadsOf(std::size_t k) {
  bool first = true;
  bool second = true;
  bool byLane = true;
  for (std::size_t group = 8 * k; group < 8 * k + 8; ++group) {
    const int quad = Block8<kEnd>::groupQuad(group);
    if (quad == 1) first = false;
    if (quad == 0) second = false;
    if (quad == (group % 8 < 4 ? 1 : 0)) byLane = false;
  }
  if (first) return Quads::kFirst;
  if (second) return Quads::kSecond;
  return byLane ? Quads::kByLane : Quads::kMixed;
}

template <LineEnd kEnd>
constexpr bool pairWeightsAreOne(std::size_t k) {
  for (std::size_t pair = 16 * k; pair < 16 * k + 16; ++pair) {
    if (Block8<kEnd>::pairWeight(pair) != 1) return false;
  }
  return true;
}

// x % 10 == 0 for a byte x = 16h + l is (6h + l) % 10 == 0: one lookup of
// each nibble and a compare, exact for every byte.
inline constexpr auto kSixTimesHighMod10 = perSlot([](std::size_t h) { return 6 * h % 10; });
inline constexpr auto kLowComplementMod10 =
    perSlot([](std::size_t l) { return (10 - l % 10) % 10; });

CARDCHECK_TARGET_AVX2 inline __m256i constant(const void* bytes) {
  return _mm256_load_si256(static_cast<const __m256i*>(bytes));
}

// Vector k of a block; zeros past the block's end.
template <LineEnd kEnd, std::size_t k>
CARDCHECK_TARGET_AVX2 inline __m256i loadBlockVector(const unsigned char* block) {
  constexpr std::size_t kLeft = Block8<kEnd>::kBytes - 32 * k;
  const unsigned char* at = block + 32 * k;
  if constexpr (kLeft >= 32) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  } else {
    static_assert(kLeft == 8, "the tail of a block is one 8-byte load");
    return _mm256_zextsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)));
  }
}

// The totals of vector k's eight 4-byte groups, each shifted to the byte of
// its line, from the digits' contributions.
template <LineEnd kEnd, std::size_t k>
CARDCHECK_TARGET_AVX2 inline __m256i groupTotals(__m256i contribution) {
  const auto& c = kBlock<kEnd>;
  const __m256i pairs = _mm256_maddubs_epi16(contribution, constant(&c.digitWeight[32 * k]));
  const __m256i weights =
      pairWeightsAreOne<kEnd>(k) ? _mm256_set1_epi16(1) : constant(&c.pairWeight[16 * k]);
  return _mm256_sllv_epi32(_mm256_madd_epi16(pairs, weights), constant(&c.groupShift[8 * k]));
}

// At digit places `shifted` is the digit's value; what it adds.
template <LineEnd kEnd, std::size_t k>
CARDCHECK_TARGET_AVX2 inline __m256i contributions(__m256i shifted) {
  return _mm256_blendv_epi8(shifted, _mm256_shuffle_epi8(both(kDoubledDigitSums), shifted),
                            constant(&kBlock<kEnd>.doubled[32 * k]));
}

// Vector k of a block: its range failures are or-ed into `bad`; returns its
// group totals (meaningless when a byte fails).
template <LineEnd kEnd, std::size_t k>
CARDCHECK_TARGET_AVX2 inline __m256i blockVector(const unsigned char* block, __m256i& bad) {
  const auto& c = kBlock<kEnd>;
  const __m256i shifted =
      _mm256_add_epi8(constant(&c.rangeStart[32 * k]), loadBlockVector<kEnd, k>(block));
  bad = _mm256_or_si256(bad, _mm256_subs_epu8(shifted, constant(&c.rangeLength[32 * k])));
  return groupTotals<kEnd, k>(contributions<kEnd, k>(shifted));
}

// Vector k of a block whose bytes may fail: the failures where no digit
// goes and the LFs where one does are or-ed into `misplaced`, the other
// failures (non-digits) put into `nonDigits`; a failing byte adds nothing,
// so the group totals of the other lines hold.
template <LineEnd kEnd, std::size_t k>
CARDCHECK_TARGET_AVX2 inline __m256i exactBlockVector(const unsigned char* block,
                                                      std::uint32_t& misplaced,
                                                      ByteBits<Block8<kEnd>>& nonDigits) {
  const auto& c = kBlock<kEnd>;
  const __m256i bytes = loadBlockVector<kEnd, k>(block);
  const __m256i shifted = _mm256_add_epi8(constant(&c.rangeStart[32 * k]), bytes);
  const __m256i inRange = _mm256_cmpeq_epi8(
      _mm256_subs_epu8(shifted, constant(&c.rangeLength[32 * k])), _mm256_setzero_si256());
  const auto failing = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(inRange));
  const auto lfs = static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\n'))));
  constexpr std::uint32_t kDigits = kBlock<kEnd>.digitBits[k];
  misplaced |= (failing & ~kDigits) | (lfs & kDigits);
  nonDigits.template put<32 * k, 32>(failing & kDigits);
  return groupTotals<kEnd, k>(_mm256_and_si256(contributions<kEnd, k>(shifted), inRange));
}

// Vector k's group totals added to those of lines 0-3, of lines 4-7, or
// of both by lane.
template <LineEnd kEnd, std::size_t k>
CARDCHECK_TARGET_AVX2 inline void addByQuad(__m256i groups, __m256i& first, __m256i& second,
                                            __m256i& byLane) {
  constexpr Quads kQuads = quadsOf<kEnd>(k);
  if constexpr (kQuads == Quads::kFirst) {
    first = _mm256_add_epi32(first, groups);
  } else if constexpr (kQuads == Quads::kSecond) {
    second = _mm256_add_epi32(second, groups);
  } else if constexpr (kQuads == Quads::kByLane) {
    byLane = _mm256_add_epi32(byLane, groups);
  } else {
    const __m256i mask = constant(&kBlock<kEnd>.firstQuad[8 * k]);
    first = _mm256_add_epi32(first, _mm256_and_si256(groups, mask));
    second = _mm256_add_epi32(second, _mm256_andnot_si256(mask, groups));
  }
}

// A block's line totals from its vectors' group totals, in the bytes of
// each lane's four dwords: byte i of the lane's dwords added up is line i's
// total (lines 0-3 in the low lane, 4-7 in the high); the last additions
// are left to the caller. The vectors are spelled out (a pack, not a loop):
// at -O2, as packagers build, a loop over them stays a loop and their
// totals go through the stack.
template <LineEnd kEnd, std::size_t... k>
CARDCHECK_TARGET_AVX2 inline __m256i quadTotals(const __m256i* groups,
                                                std::index_sequence<k...> /*vectors*/) {
  __m256i first = _mm256_setzero_si256();
  __m256i second = _mm256_setzero_si256();
  __m256i byLane = _mm256_setzero_si256();
  (addByQuad<kEnd, k>(groups[k], first, second, byLane), ...);
  // Each line's groups add up in its own byte (a line totals at most 144,
  // so no byte carries into the next).
  return _mm256_add_epi32(_mm256_add_epi32(_mm256_permute2x128_si256(first, second, 0x20),
                                           _mm256_permute2x128_si256(first, second, 0x31)),
                          byLane);
}

template <LineEnd kEnd>
using BlockVectors = std::make_index_sequence<kBlockVectors<kEnd>>;

template <LineEnd kEnd, std::size_t... k>
CARDCHECK_TARGET_AVX2 inline __m256i blockDwordTotals(const unsigned char* block, __m256i& bad,
                                                      std::index_sequence<k...> vectors) {
  const __m256i groups[] = {blockVector<kEnd, k>(block, bad)...};
  return quadTotals<kEnd>(groups, vectors);
}

template <LineEnd kEnd, std::size_t... k>
CARDCHECK_TARGET_AVX2 inline __m256i exactDwordTotals(const unsigned char* block,
                                                      std::uint32_t& misplaced,
                                                      ByteBits<Block8<kEnd>>& nonDigits,
                                                      std::index_sequence<k...> vectors) {
  const __m256i groups[] = {exactBlockVector<kEnd, k>(block, misplaced, nonDigits)...};
  return quadTotals<kEnd>(groups, vectors);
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
  using LineEnd = layout::LineEnd;
  static constexpr const char* kName = "avx2";
  static constexpr std::size_t kBlockLines = 8;
  static bool supported() { return cpuHasAvx2(); }

  // A block of kBlockLines lines of 19 characters and the line end kEnd:
  // -1 when any line's end is not where the block has it (a CR or an LF
  // missing there, or an LF anywhere else), otherwise bit i set when line i
  // passes. Lines with non-digits at digit places take the exact tables.
  template <LineEnd kEnd>
  CARDCHECK_TARGET_AVX2 static int block(const unsigned char* block) {
    __m256i bad = _mm256_setzero_si256();
    const __m256i totals = avx2::blockDwordTotals<kEnd>(block, bad, avx2::BlockVectors<kEnd>());
    if (_mm256_testz_si256(bad, bad) == 0) return exactBlock<kEnd>(block);
    return blockMask(totals);
  }

  // Four blocks at once: their totals share the last additions and the test
  // for multiples of ten, which one block alone spends a sixth of its time on.
  // False when a byte of any of them fails its range (the masks are then
  // meaningless).
  static constexpr std::size_t kBlocksAtOnce = 4;
  template <LineEnd kEnd>
  CARDCHECK_TARGET_AVX2 static bool blocks(const unsigned char* first, unsigned* masks) {
    constexpr std::size_t kBytes = avx2::Block8<kEnd>::kBytes;
    constexpr avx2::BlockVectors<kEnd> kVectors;
    __m256i bad = _mm256_setzero_si256();
    const __m256i block0 = avx2::blockDwordTotals<kEnd>(first, bad, kVectors);
    const __m256i block1 = avx2::blockDwordTotals<kEnd>(first + kBytes, bad, kVectors);
    const __m256i block2 = avx2::blockDwordTotals<kEnd>(first + 2 * kBytes, bad, kVectors);
    const __m256i block3 = avx2::blockDwordTotals<kEnd>(first + 3 * kBytes, bad, kVectors);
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

  // The pass mask of a block's line totals (quadTotals).
  CARDCHECK_TARGET_AVX2 static int blockMask(__m256i totals) {
    totals = _mm256_add_epi32(totals, _mm256_shuffle_epi32(totals, _MM_SHUFFLE(1, 0, 3, 2)));
    totals = _mm256_add_epi32(totals, _mm256_shuffle_epi32(totals, _MM_SHUFFLE(2, 3, 0, 1)));
    // Bytes 0-3 of each lane: lines 0-3 and 4-7.
    const unsigned bits = avx2::multipleOfTenBytes(totals);
    return static_cast<int>((bits & 0xFU) | (bits >> 12 & 0xF0U));
  }

  // A block with a byte out of its range, read again byte by byte exact:
  // whether its lines lie where the block has them, and which hold
  // non-digits. Out of line (and flattened itself), so that the loop over
  // blocks that pass stays as short as it was.
  template <LineEnd kEnd>
  [[gnu::noinline, gnu::flatten]] CARDCHECK_TARGET_AVX2 static int exactBlock(
      const unsigned char* block) {
    std::uint32_t misplaced = 0;
    ByteBits<avx2::Block8<kEnd>> nonDigits;
    const __m256i totals =
        avx2::exactDwordTotals<kEnd>(block, misplaced, nonDigits, avx2::BlockVectors<kEnd>());
    if (misplaced != 0) return -1;
    return static_cast<int>(withTablePath<avx2::Block8<kEnd>>(
        block, static_cast<unsigned>(blockMask(totals)), nonDigits.lines()));
  }

  // Lines whose digit places hold other bytes go through the table path,
  // those of `care` only.
  CARDCHECK_TARGET_AVX2 static unsigned anyShapeLines(const unsigned char* base,
                                                      const std::uint32_t* starts, unsigned care) {
    unsigned notDigits = 0;
    const __m256i totals = avx2::eightLineTotals(base, starts, notDigits);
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

  // The kBlockLines lines ending at base + lfs[i], the first starting at
  // base + firstStart: the pass mask of those of 19 characters or more
  // whose digit places hold digits, and which others of 19 or more the
  // exact table path must decide (a CR as the 19th character of a line of
  // 19 is one of the non-digits, so the length and CR rule applies there).
  // The group's starts and lengths are in one vector each.
  CARDCHECK_TARGET_AVX2 static GroupVerdicts groupEndingAt(const unsigned char* base,
                                                           std::uint32_t firstStart,
                                                           const std::uint32_t* lfs) {
    const __m256i lf = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lfs));
    const __m256i starts = _mm256_blend_epi32(
        _mm256_add_epi32(_mm256_permutevar8x32_epi32(lf, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6)),
                         _mm256_set1_epi32(1)),
        _mm256_set1_epi32(static_cast<int>(firstStart)), 0x01);
    const __m256i lengths = _mm256_sub_epi32(lf, starts);
    const auto longLines = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(
        _mm256_cmpgt_epi32(lengths, _mm256_set1_epi32(static_cast<int>(kReadWidth) - 1)))));
    alignas(32) std::uint32_t start[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(start), starts);
    unsigned notDigits = 0;
    const __m256i totals = avx2::eightLineTotals(base, start, notDigits);
    return {avx2::multiplesOfTen(totals) & ~notDigits & longLines, notDigits & longLines};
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
