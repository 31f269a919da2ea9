// The card checksum: what a card line's verdict is, and four ways to get it.
//
//  1. evaluateCard: the plain scalar evaluation, step by step as the rule
//     is stated (doubled values queued, then summed through their decimal
//     text). Slow, obviously right, and the one that reports both totals.
//  2. cardPasses: the exact table path. The doubled and plain contribution of
//     every one of the 256 byte values is computed at compile time from the
//     same definition, so the path is exact for any byte, digit or not.
//  3. Block kernels: eight (AVX2) or four (SSE2) lines of the uniform shape
//     "16 digits in their places, LF at offset 19" checked and evaluated at
//     once. Anything a kernel cannot decide it reports as not uniform, and the
//     caller takes those lines through the other paths.
//  4. Multi-line evaluation: eight (AVX2) or four (SSE2) lines anywhere in
//     memory, in vectors when their digit places hold digits, through the
//     table path when not.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// CARDCHECK_PORTABLE_ONLY builds what other architectures get, also on x86.
#if (defined(__x86_64__) || defined(__i386__)) && !defined(CARDCHECK_PORTABLE_ONLY)
#include <immintrin.h>
#define CARDCHECK_X86 1
#else
#define CARDCHECK_X86 0
#endif

namespace cardcheck {

// Positions 0..18 are the only ones a card line is read at.
inline constexpr std::size_t kCardLength = 19;

// A uniform card line: 19 characters and its LF.
inline constexpr std::size_t kUniformLineLength = 20;

inline constexpr std::string_view kValidWord = "Valid\n";
inline constexpr std::string_view kInvalidWord = "Invalid\n";

// Characters count as signed 8-bit codes whatever the signedness of plain
// char on the platform; the conversion is modular since C++20.
constexpr int signedCode(unsigned char byte) { return static_cast<std::int8_t>(byte); }

// Decimal text of value, a minus sign for negatives and no leading zeros, in
// a fixed buffer so that the tables below can be built from it at compile
// time.
struct DecimalText {
  std::array<char, 11> characters{};
  std::size_t length = 0;
  constexpr std::string_view view() const { return {characters.data(), length}; }
};

constexpr DecimalText decimalText(std::int32_t value) {
  // Widen first so that the most negative value has a magnitude.
  std::int64_t magnitude = value < 0 ? -static_cast<std::int64_t>(value) : value;
  std::array<char, 10> reversed{};
  std::size_t digits = 0;
  do {
    reversed[digits++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  DecimalText text;
  if (value < 0) text.characters[text.length++] = '-';
  while (digits != 0) text.characters[text.length++] = reversed[--digits];
  return text;
}

inline std::string itoa(std::int32_t value) { return std::string(decimalText(value).view()); }

struct CardTotals {
  std::int32_t sumDig = 0;  // digits of the doubled values' decimal text
  std::int32_t sumUd = 0;   // the plain positions' digit values
  friend constexpr bool operator==(const CardTotals&, const CardTotals&) = default;
};

inline constexpr std::array<std::size_t, 4> kGroupStarts = {0, 5, 10, 15};

// The plain scalar evaluation of a card line of at least kCardLength
// characters.
inline CardTotals evaluateCard(std::string_view credN) {
  CardTotals totals;
  // A first-in, first-out queue of the eight doubled values, in position
  // order; drained by the digit-sum pass.
  std::array<std::int32_t, 8> nlist{};
  std::size_t queueBack = 0;
  for (std::size_t group : kGroupStarts) {
    for (std::size_t offset : {0, 2}) {
      nlist[queueBack++] = 2 * signedCode(static_cast<unsigned char>(credN[group + offset])) - 96;
    }
  }
  for (std::size_t group : kGroupStarts) {
    for (std::size_t offset : {1, 3}) {
      totals.sumUd += signedCode(static_cast<unsigned char>(credN[group + offset])) - 48;
    }
  }
  for (std::size_t queueFront = 0; queueFront < queueBack; ++queueFront) {
    const std::string strN = itoa(nlist[queueFront]);
    // A minus sign is code 45, so it counts 45 - 48 = -3.
    for (char character : strN) totals.sumDig += character - 48;
  }
  return totals;
}

// The verdict rule: the card passes when its total is a multiple of ten
// (negative multiples too).
constexpr bool passes(CardTotals totals) { return (totals.sumDig + totals.sumUd) % 10 == 0; }

namespace detail {

constexpr std::array<std::int16_t, 256> makeDoubledTable() {
  std::array<std::int16_t, 256> table{};
  for (int byte = 0; byte < 256; ++byte) {
    const DecimalText text = decimalText(2 * signedCode(static_cast<unsigned char>(byte)) - 96);
    std::int32_t digitSum = 0;
    for (char character : text.view()) digitSum += character - 48;
    table[static_cast<std::size_t>(byte)] = static_cast<std::int16_t>(digitSum);
  }
  return table;
}

constexpr std::array<std::int16_t, 256> makePlainTable() {
  std::array<std::int16_t, 256> table{};
  for (int byte = 0; byte < 256; ++byte) {
    table[static_cast<std::size_t>(byte)] =
        static_cast<std::int16_t>(signedCode(static_cast<unsigned char>(byte)) - 48);
  }
  return table;
}

}  // namespace detail

// What a byte adds to the total at a doubled and at a plain position.
inline constexpr std::array<std::int16_t, 256> kDoubledContribution = detail::makeDoubledTable();
inline constexpr std::array<std::int16_t, 256> kPlainContribution = detail::makePlainTable();

// sumDig + sumUd of the card line starting at line (kCardLength bytes).
inline std::int32_t tableTotal(const unsigned char* line) {
  const auto& dbl = kDoubledContribution;
  const auto& pln = kPlainContribution;
  return dbl[line[0]] + dbl[line[2]] + dbl[line[5]] + dbl[line[7]] + dbl[line[10]] + dbl[line[12]] +
         dbl[line[15]] + dbl[line[17]] + pln[line[1]] + pln[line[3]] + pln[line[6]] + pln[line[8]] +
         pln[line[11]] + pln[line[13]] + pln[line[16]] + pln[line[18]];
}

inline bool cardPasses(const unsigned char* line) { return tableTotal(line) % 10 == 0; }

// The verdict of a card line of any length: one shorter than the positions
// the checksum reads cannot pass.
inline bool linePasses(const unsigned char* line, std::size_t length) {
  return length >= kCardLength && cardPasses(line);
}

// ---------------------------------------------------------------------------
// Block kernels.
//
// Measured on this kind of batch, the cost of going line by line is per line,
// not per byte; checking the shape of a whole block of lines and computing all
// their sums in one set of vectors is what brings the program to the speed of
// `wc -l`.

// Checks `lines` consecutive uniform lines at block (lines * 20 bytes, all
// readable). Returns -1 when any of them is not of the uniform shape (a
// non-digit where a digit goes, no LF at offset 19, or an LF anywhere else),
// and otherwise a mask whose bit i is set when line i passes.
using BlockKernelFunction = int (*)(const unsigned char* block);

// Verdicts of `lines` card lines at base + starts[i], each with 20 readable
// bytes and any bytes at all: bit i set when line i passes. Bits outside
// `care` may be wrong: those lines' verdicts are decided otherwise.
using CardsFunction = unsigned (*)(const unsigned char* base, const std::uint32_t* starts,
                                   unsigned care);

struct BlockKernel {
  const char* name;
  std::size_t lines;
  BlockKernelFunction check;
  CardsFunction cards;
};

// The verdict words of four consecutive lines, for every pass mask: the text
// to store (32 bytes always written) and how much of it counts.
struct VerdictGroupTable {
  alignas(32) std::array<std::array<char, 32>, 16> text{};
  std::array<std::uint8_t, 16> length{};
};

inline constexpr VerdictGroupTable kVerdictGroups = [] {
  VerdictGroupTable table;
  for (unsigned mask = 0; mask < 16; ++mask) {
    std::size_t at = 0;
    for (unsigned line = 0; line < 4; ++line) {
      const std::string_view word = (mask >> line & 1U) != 0 ? kValidWord : kInvalidWord;
      for (char character : word) table.text[mask][at++] = character;
    }
    table.length[mask] = static_cast<std::uint8_t>(at);
  }
  return table;
}();

#if CARDCHECK_X86

namespace detail {

// The SSE2 kernels look at two overlapping 16-byte windows of a line: the
// head (offsets 0..15), used only for the digits at 0..3, and the tail
// (offsets 4..19), which holds every other digit, the three separators and
// the LF. Masks below are per byte of a window.
#define CARDCHECK_HEAD_DIGITS -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0
#define CARDCHECK_HEAD_DOUBLED -1, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0
// Tail byte i is line offset i + 4.
#define CARDCHECK_TAIL_DIGITS 0, -1, -1, -1, -1, 0, -1, -1, -1, -1, 0, -1, -1, -1, -1, 0
#define CARDCHECK_TAIL_DOUBLED 0, -1, 0, -1, 0, 0, -1, 0, -1, 0, 0, -1, 0, -1, 0, 0
#define CARDCHECK_TAIL_LF 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1

// Digit value at digit places (0 elsewhere), doubled and digit-summed at
// doubled places: 2v, less 9 when 2v has two digits. Bytes of `bad` go
// non-zero where a digit place holds no digit.
inline __m128i contributionsSse2(__m128i window, __m128i digitMask, __m128i doubledMask,
                                 __m128i& bad) {
  const __m128i value = _mm_sub_epi8(window, _mm_set1_epi8('0'));
  const __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(value, _mm_set1_epi8(9)), value);
  bad = _mm_or_si128(bad, _mm_andnot_si128(isDigit, digitMask));
  const __m128i digit = _mm_and_si128(value, digitMask);
  const __m128i doubled = _mm_and_si128(digit, doubledMask);
  const __m128i carry = _mm_and_si128(_mm_cmpgt_epi8(doubled, _mm_set1_epi8(4)), _mm_set1_epi8(9));
  return _mm_sub_epi8(_mm_add_epi8(digit, doubled), carry);
}

// Total of the line's 16 digits, in dword 0, when they are all digits.
inline __m128i lineTotalSse2(const unsigned char* line, __m128i& bad) {
  const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line));
  const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + 4));
  const __m128i sum = _mm_add_epi8(contributionsSse2(head, _mm_setr_epi8(CARDCHECK_HEAD_DIGITS),
                                                     _mm_setr_epi8(CARDCHECK_HEAD_DOUBLED), bad),
                                   contributionsSse2(tail, _mm_setr_epi8(CARDCHECK_TAIL_DIGITS),
                                                     _mm_setr_epi8(CARDCHECK_TAIL_DOUBLED), bad));
  const __m128i halves = _mm_sad_epu8(sum, _mm_setzero_si128());
  return _mm_add_epi32(halves, _mm_shuffle_epi32(halves, _MM_SHUFFLE(1, 0, 3, 2)));
}

// The tail window's LF byte must be there and no separator may be an LF;
// the digit places cannot be LFs once they are digits.
inline __m128i lfMisplacedSse2(const unsigned char* line) {
  const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + 4));
  return _mm_xor_si128(_mm_cmpeq_epi8(tail, _mm_set1_epi8('\n')), _mm_setr_epi8(CARDCHECK_TAIL_LF));
}

// Lanes whose total (at most 144) is a multiple of ten, as all-ones dwords.
inline __m128i multipleOfTenSse2(__m128i totals) {
  // (x * 6554) >> 16 is x / 10 for every x this small.
  const __m128i tenths = _mm_mulhi_epu16(totals, _mm_set1_epi16(6554));
  const __m128i remainder = _mm_sub_epi16(totals, _mm_mullo_epi16(tenths, _mm_set1_epi16(10)));
  return _mm_cmpeq_epi32(remainder, _mm_setzero_si128());
}

}  // namespace detail

// SSE2 is the x86-64 baseline: no dispatch needed.
inline int uniformBlockSse2(const unsigned char* block) {
  __m128i bad = _mm_setzero_si128();
  const __m128i t0 = detail::lineTotalSse2(block, bad);
  const __m128i t1 = detail::lineTotalSse2(block + 20, bad);
  const __m128i t2 = detail::lineTotalSse2(block + 40, bad);
  const __m128i t3 = detail::lineTotalSse2(block + 60, bad);
  for (std::size_t line = 0; line < 4; ++line) {
    bad = _mm_or_si128(bad, detail::lfMisplacedSse2(block + line * kUniformLineLength));
  }
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) != 0xFFFF) return -1;
  const __m128i totals = _mm_unpacklo_epi64(_mm_unpacklo_epi32(t0, t1), _mm_unpacklo_epi32(t2, t3));
  return _mm_movemask_ps(_mm_castsi128_ps(detail::multipleOfTenSse2(totals)));
}

// Verdicts of four card lines at base + starts[i], each with 20 readable
// bytes: bit i set when line i passes. Lines whose digit places hold other
// bytes are taken through the table path, those of `care` only.
inline unsigned cardsPassSse2(const unsigned char* base, const std::uint32_t* starts,
                              unsigned care) {
  __m128i t[4];
  unsigned digitLanes = 0;
  for (std::size_t line = 0; line < 4; ++line) {
    __m128i bad = _mm_setzero_si128();
    t[line] = detail::lineTotalSse2(base + starts[line], bad);
    digitLanes |=
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) == 0xFFFF)
        << line;
  }
  const __m128i totals =
      _mm_unpacklo_epi64(_mm_unpacklo_epi32(t[0], t[1]), _mm_unpacklo_epi32(t[2], t[3]));
  unsigned mask =
      static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(detail::multipleOfTenSse2(totals)))) &
      digitLanes;
  for (unsigned others = ~digitLanes & care & 0xF; others != 0; others &= others - 1) {
    const auto line = static_cast<unsigned>(__builtin_ctz(others));
    mask |= static_cast<unsigned>(cardPasses(base + starts[line])) << line;
  }
  return mask;
}

namespace detail {

// The AVX2 kernels gather the 16 digits of a line into one 16-byte lane
// first: the tail window holds 12 of them, and its four other bytes (the
// three separators and the LF, at window bytes 0, 5, 10 and 15) are replaced
// by the head digits 0..3. Each lane is then pure digits, so the checks and
// the arithmetic run once per line instead of once per window: half the work
// of the two-window form. Compacted slot s holds line offset 0, 1, 2, 3 for
// s = 0, 5, 10, 15 and offset s + 4 otherwise.
#define CARDCHECK_HEAD_TO_SLOTS 0, -1, -1, -1, -1, 1, -1, -1, -1, -1, 2, -1, -1, -1, -1, 3
#define CARDCHECK_HEAD_SLOTS -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1
// Offsets 0, 2, 5, 7, 10, 12, 15, 17.
#define CARDCHECK_DOUBLED_SLOTS -1, -1, 0, -1, 0, 0, -1, 0, -1, 0, -1, -1, 0, -1, 0, 0
#define CARDCHECK_DOUBLED_DIGIT_SUMS 0, 2, 4, 6, 8, 1, 3, 5, 7, 9, 0, 0, 0, 0, 0, 0

__attribute__((target("avx2"))) inline __m256i load2x128(const unsigned char* low,
                                                         const unsigned char* high) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

// Totals of the lines at `low` and `high` (20 readable bytes each), in dword
// 0 of each lane, for the lanes whose 16 digit places hold digits; isDigit
// gets all-ones bytes where they do. `tail` is the offset 4..19 window.
__attribute__((target("avx2"))) inline __m256i linePairTotalAvx2(const unsigned char* low,
                                                                 const unsigned char* high,
                                                                 __m256i& isDigit, __m256i& tail) {
  const __m256i head = load2x128(low, high);
  tail = load2x128(low + 4, high + 4);
  const __m256i digits = _mm256_blendv_epi8(
      tail,
      _mm256_shuffle_epi8(head, _mm256_setr_epi8(CARDCHECK_HEAD_TO_SLOTS, CARDCHECK_HEAD_TO_SLOTS)),
      _mm256_setr_epi8(CARDCHECK_HEAD_SLOTS, CARDCHECK_HEAD_SLOTS));
  const __m256i value = _mm256_sub_epi8(digits, _mm256_set1_epi8('0'));
  isDigit = _mm256_cmpeq_epi8(_mm256_min_epu8(value, _mm256_set1_epi8(9)), value);
  // A byte that is no digit counts at least 240, more than a line of digits
  // can total (144), which marks its line in the total itself.
  const __m256i contribution = _mm256_or_si256(
      _mm256_blendv_epi8(
          value,
          _mm256_shuffle_epi8(
              _mm256_setr_epi8(CARDCHECK_DOUBLED_DIGIT_SUMS, CARDCHECK_DOUBLED_DIGIT_SUMS), value),
          _mm256_setr_epi8(CARDCHECK_DOUBLED_SLOTS, CARDCHECK_DOUBLED_SLOTS)),
      _mm256_andnot_si256(isDigit, _mm256_set1_epi8(static_cast<char>(0xF0))));
  const __m256i halves = _mm256_sad_epu8(contribution, _mm256_setzero_si256());
  return _mm256_add_epi32(halves, _mm256_shuffle_epi32(halves, _MM_SHUFFLE(1, 0, 3, 2)));
}

// The totals of four pairs (lines i and i + 4 in t[i]) as dword i = line i.
__attribute__((target("avx2"))) inline __m256i lineTotalsAvx2(const __m256i* t) {
  // Lane 0 holds lines 0..3, lane 1 lines 4..7.
  return _mm256_unpacklo_epi64(_mm256_unpacklo_epi32(t[0], t[1]),
                               _mm256_unpacklo_epi32(t[2], t[3]));
}

// Bit i set when total i is a multiple of ten.
__attribute__((target("avx2"))) inline unsigned multiplesOfTenAvx2(__m256i totals) {
  // (x * 6554) >> 16 is x / 10 for every total of digits (at most 144).
  const __m256i tenths = _mm256_mulhi_epu16(totals, _mm256_set1_epi16(6554));
  const __m256i remainder =
      _mm256_sub_epi16(totals, _mm256_mullo_epi16(tenths, _mm256_set1_epi16(10)));
  const __m256i pass = _mm256_cmpeq_epi32(remainder, _mm256_setzero_si256());
  return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(pass)));
}

}  // namespace detail

__attribute__((target("avx2"))) inline int uniformBlockAvx2(const unsigned char* block) {
  __m256i good = _mm256_set1_epi8(-1);
  __m256i t[4];
  for (std::size_t pair = 0; pair < 4; ++pair) {
    const unsigned char* low = block + pair * kUniformLineLength;
    __m256i isDigit;
    __m256i tail;
    t[pair] = detail::linePairTotalAvx2(low, low + 4 * kUniformLineLength, isDigit, tail);
    // The LF must be at tail byte 15 and nowhere else in the tail; the other
    // tail bytes are separators and the digits checked already.
    const __m256i lfMisplaced =
        _mm256_xor_si256(_mm256_cmpeq_epi8(tail, _mm256_set1_epi8('\n')),
                         _mm256_setr_epi8(CARDCHECK_TAIL_LF, CARDCHECK_TAIL_LF));
    good = _mm256_and_si256(good, _mm256_andnot_si256(lfMisplaced, isDigit));
  }
  if (_mm256_movemask_epi8(good) != -1) return -1;
  return static_cast<int>(detail::multiplesOfTenAvx2(detail::lineTotalsAvx2(t)));
}

// Verdicts of eight card lines at base + starts[i], each with 20 readable
// bytes: bit i set when line i passes. Lines whose digit places hold other
// bytes are taken through the table path, those of `care` only.
__attribute__((target("avx2"))) inline unsigned cardsPassAvx2(const unsigned char* base,
                                                              const std::uint32_t* starts,
                                                              unsigned care) {
  __m256i t[4];
  for (std::size_t pair = 0; pair < 4; ++pair) {
    __m256i isDigit;
    __m256i tail;
    t[pair] =
        detail::linePairTotalAvx2(base + starts[pair], base + starts[pair + 4], isDigit, tail);
  }
  const __m256i totals = detail::lineTotalsAvx2(t);
  const auto notDigits = static_cast<unsigned>(
      _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(totals, _mm256_set1_epi32(144)))));
  unsigned mask = detail::multiplesOfTenAvx2(totals) & ~notDigits;
  for (unsigned others = notDigits & care; others != 0; others &= others - 1) {
    const auto line = static_cast<unsigned>(__builtin_ctz(others));
    mask |= static_cast<unsigned>(cardPasses(base + starts[line])) << line;
  }
  return mask;
}

#undef CARDCHECK_HEAD_TO_SLOTS
#undef CARDCHECK_HEAD_SLOTS
#undef CARDCHECK_DOUBLED_SLOTS
#undef CARDCHECK_DOUBLED_DIGIT_SUMS
#undef CARDCHECK_HEAD_DIGITS
#undef CARDCHECK_HEAD_DOUBLED
#undef CARDCHECK_TAIL_DIGITS
#undef CARDCHECK_TAIL_DOUBLED
#undef CARDCHECK_TAIL_LF

#endif  // CARDCHECK_X86

// The portable kernel: the same contract line by line, for architectures
// without a vector kernel and as the yardstick the vector kernels are tested
// against.
inline int uniformBlockPortable(const unsigned char* block) {
  int mask = 0;
  for (std::size_t line = 0; line < 4; ++line) {
    const unsigned char* text = block + line * kUniformLineLength;
    for (std::size_t offset = 0; offset < kCardLength; ++offset) {
      const bool digitPlace = offset % 5 != 4;
      const bool isDigit = text[offset] >= '0' && text[offset] <= '9';
      if ((digitPlace && !isDigit) || text[offset] == '\n') return -1;
    }
    if (text[kCardLength] != '\n') return -1;
    if (cardPasses(text)) mask |= 1 << line;
  }
  return mask;
}

inline unsigned cardsPassPortable(const unsigned char* base, const std::uint32_t* starts,
                                  unsigned care) {
  unsigned mask = 0;
  for (unsigned line = 0; line < 4; ++line) {
    if ((care >> line & 1U) != 0) {
      mask |= static_cast<unsigned>(cardPasses(base + starts[line])) << line;
    }
  }
  return mask;
}

namespace detail {

// A short list of what this CPU can run, built once.
template <class T, std::size_t N>
struct SupportedList {
  std::array<T, N> items{};
  std::size_t count = 0;
  void add(const T& item) { items[count++] = item; }
  std::span<const T> view() const { return {items.data(), count}; }
};

// The AVX2 code also uses BMI1, which every AVX2 processor has.
inline bool cpuHasAvx2() {
#if CARDCHECK_X86
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi");
#else
  return false;
#endif
}

}  // namespace detail

// Every kernel this CPU can run, fastest first. The portable one is always
// last, so the list is never empty.
inline std::span<const BlockKernel> supportedKernels() {
  static const auto kernels = [] {
    detail::SupportedList<BlockKernel, 3> list;
#if CARDCHECK_X86
    if (detail::cpuHasAvx2()) list.add({"avx2", 8, uniformBlockAvx2, cardsPassAvx2});
    list.add({"sse2", 4, uniformBlockSse2, cardsPassSse2});
#endif
    list.add({"portable", 4, uniformBlockPortable, cardsPassPortable});
    return list;
  }();
  return kernels.view();
}

// Chosen once, from the CPU's features.
inline const BlockKernel& bestKernel() { return supportedKernels().front(); }

}  // namespace cardcheck
