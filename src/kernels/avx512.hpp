// The AVX-512 implementation (F, BW, VL, VBMI and VBMI2): AVX2's, with its
// own block, group of lines of any shape and LF offsets, where they measured
// faster (the figures beside each). Chosen only when the CPU and the system
// have it. Uses card.hpp, avx2.hpp and target.hpp. Four lines are gathered
// by one byte permute (vpermt2b): qword q holds line q's doubled places,
// qword 4 + q its plain ones. A doubled place adds, modulo ten, a value of
// its byte: a 256-byte table looked up by two vpermi2b and a blend on the
// sign. A plain place adds its byte xor 0x80 (its code plus 128), the bias
// made good by the table's; vpsadbw sums each qword.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "../card.hpp"
#include "avx2.hpp"
#include "target.hpp"

#if CARDCHECK_X86_64

// GCC 12's AVX-512 intrinsics fill unused lanes from a variable initialised
// from itself, which its warnings report where they inline (GCC bug 105593).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#define CARDCHECK_AVX512_DIAGNOSTICS_PUSHED 1
#endif

namespace cardcheck::isa {

CARDCHECK_TARGET_REGION(CARDCHECK_AVX512)
namespace avx512 {

using layout::LineEnd;

// Plain places are summed as codes plus 128 (byte xor 0x80), 176 more than
// their digits; each doubled place adds 4 more, and 8 * (176 + 4) is 1440.
inline constexpr int kDoubledBias = 4;
static_assert((8 * (48 + 128) + 8 * kDoubledBias) % 10 == 0);

// What a doubled place adds modulo ten, by byte, and kDoubledBias.
alignas(64) inline constexpr auto kDoubledModTen = [] {
  std::array<std::uint8_t, 256> table{};
  for (std::size_t byte = 0; byte < 256; ++byte) {
    const int modTen = (kDoubledContribution[byte] % 10 + 10) % 10;
    table[byte] = static_cast<std::uint8_t>(modTen + kDoubledBias);
  }
  return table;
}();

// The permute that gathers four lines lying `stride` bytes apart from
// byte `start` of 128 bytes read as 64 from `low` and 64 from `high`: qword
// q of the result holds line q's doubled places, qword 4 + q its plain ones.
constexpr std::array<std::uint8_t, 64> gathering(std::size_t stride, std::size_t start = 0,
                                                 std::size_t low = 0, std::size_t high = 64) {
  std::array<std::uint8_t, 64> index{};
  const auto from = [&](std::size_t at) {
    if (at < low || (at - low >= 64 && (at < high || at - high >= 64))) throw "not read";
    return static_cast<std::uint8_t>(at - low < 64 ? at - low : 64 + at - high);
  };
  for (std::size_t q = 0; q < 4; ++q) {
    for (std::size_t k = 0; k < 8; ++k) {
      index[8 * q + k] = from(start + q * stride + layout::kDoubled[k]);
      index[32 + 8 * q + k] = from(start + q * stride + layout::kPlain[k]);
    }
  }
  return index;
}
// Lines of any shape are loaded 32 bytes apart (20 of them each, zeros
// after).
alignas(64) inline constexpr auto kGatherLines = gathering(32);

// A block's quad q (lines 4q to 4q + 3) is gathered from the 64 bytes at
// low(q) and the 64 at high(q), all inside the block: five loads for a
// block of LF lines, six for CR LF, each checked once for its line ends
// (eight loads before, four lines and a tail at a time: 0.955x of the time
// uniform and CR LF, pinned on the Zen 5, 10M lines).
template <LineEnd kEnd>
struct BlockChunks {
  static constexpr std::size_t kLength = layout::lineLength(kEnd);
  static constexpr std::size_t kQuadBytes = 4 * kLength;
  static constexpr std::size_t low(std::size_t q) {
    return std::max(64 * q, kQuadBytes * (q + 1) > 128 ? kQuadBytes * (q + 1) - 128 : 0);
  }
  static constexpr std::size_t high(std::size_t q) {
    return std::min(low(q) + 64, 4 * kQuadBytes - 64);
  }
  alignas(64) static constexpr std::array<std::array<std::uint8_t, 64>, 4> kGather = {
      gathering(kLength, 0, low(0), high(0)), gathering(kLength, kQuadBytes, low(1), high(1)),
      gathering(kLength, 2 * kQuadBytes, low(2), high(2)),
      gathering(kLength, 3 * kQuadBytes, low(3), high(3))};
};

// The byte offsets 0 to 63, which vpcompressb packs into those of the LFs.
alignas(64) inline constexpr auto kByteOffsets = [] {
  std::array<std::uint8_t, 64> bytes{};
  for (std::size_t at = 0; at < bytes.size(); ++at) bytes[at] = static_cast<std::uint8_t>(at);
  return bytes;
}();

// The low dwords of two vectors of qwords, in order: sixteen line sums.
alignas(64) inline constexpr std::array<std::uint32_t, 16> kLowDwords = {
    0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30};

inline __m512i constant(const void* bytes) { return _mm512_load_si512(bytes); }

// x is a multiple of ten exactly when x times the inverse of 5 modulo 2^32,
// rotated right by one bit (the factor 2), is at most (2^32 - 1) / 10.
inline constexpr std::uint32_t kInverseOfFive = 0xCCCCCCCD;
inline constexpr std::uint32_t kMostTenth = 0xFFFFFFFF / 10;
static_assert(kInverseOfFive * 5U == 1U);

// Bit i set when line sum i (dwords of sixteen lines) is a multiple of ten.
inline __mmask16 multiplesOfTen(__m512i sums) {
  const __m512i product =
      _mm512_mullo_epi32(sums, _mm512_set1_epi32(static_cast<int>(kInverseOfFive)));
  return _mm512_cmple_epu32_mask(_mm512_ror_epi32(product, 1),
                                 _mm512_set1_epi32(static_cast<int>(kMostTenth)));
}

// The sums of eight lines gathered four each in `first` and `second`, one
// qword per line, a multiple of ten exactly when the line passes.
inline __m512i eightLineSums(__m512i first, __m512i second) {
  const __m512i doubled = _mm512_shuffle_i64x2(first, second, _MM_SHUFFLE(1, 0, 1, 0));
  const __m512i plain = _mm512_shuffle_i64x2(first, second, _MM_SHUFFLE(3, 2, 3, 2));
  const __m512i low = _mm512_permutex2var_epi8(constant(&kDoubledModTen[0]), doubled,
                                               constant(&kDoubledModTen[64]));
  const __m512i high = _mm512_permutex2var_epi8(constant(&kDoubledModTen[128]), doubled,
                                                constant(&kDoubledModTen[192]));
  const __m512i doubledSums = _mm512_sad_epu8(
      _mm512_mask_blend_epi8(_mm512_movepi8_mask(doubled), low, high), _mm512_setzero_si512());
  const __m512i plainSums = _mm512_sad_epu8(
      _mm512_xor_si512(plain, _mm512_set1_epi8(static_cast<char>(0x80))), _mm512_setzero_si512());
  return _mm512_add_epi64(doubledSums, plainSums);
}

// Bit i set when line i of the sixteen in q has a CR as its 19th character.
inline __mmask16 crAs19th(const __m512i* q) {
  const auto eight = [](__m512i first, __m512i second) {
    const __m512i plain = _mm512_shuffle_i64x2(first, second, _MM_SHUFFLE(3, 2, 3, 2));
    return _mm512_cmpeq_epi64_mask(_mm512_srli_epi64(plain, 56), _mm512_set1_epi64('\r'));
  };
  return _mm512_kunpackb(eight(q[2], q[3]), eight(q[0], q[1]));
}

// A mask as a number, once combined in mask registers: GCC 12 spilled one
// with kmovw and read it back 32 bits wide (under ThreadSanitizer's calls).
inline unsigned bitsOf(__mmask16 mask) { return _cvtmask16_u32(mask); }

// Bits where the 64 bytes at block + kFrom have an LF or a CR out of place,
// the CRs' places masked in a general register (in a mask register: 1.05x).
template <LineEnd kEnd, std::size_t kFrom>
inline std::uint64_t misplacedEnds(__m512i bytes) {
  constexpr std::size_t kLength = layout::lineLength(kEnd);
  std::uint64_t misplaced = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('\n')) ^
                            linePlaces(kLength, kLength - 1, kFrom);
  if constexpr (kEnd == LineEnd::kCrLf) {
    constexpr std::uint64_t kCrs = linePlaces(kLength, kReadWidth, kFrom);
    misplaced |= (_mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('\r')) & kCrs) ^ kCrs;
  }
  return misplaced;
}

// Quad q of a block, gathered; `misplaced` gets bits where a line end of
// the bytes it read is not in its place (the high 64 checked only where the
// next quad does not read them as its low).
template <LineEnd kEnd, std::size_t kQuad>
inline __m512i blockQuad(const unsigned char* block, std::uint64_t& misplaced) {
  using Chunks = BlockChunks<kEnd>;
  constexpr std::size_t kLow = Chunks::low(kQuad);
  constexpr std::size_t kHigh = Chunks::high(kQuad);
  const __m512i low = _mm512_loadu_si512(block + kLow);
  const __m512i high = _mm512_loadu_si512(block + kHigh);
  misplaced |= misplacedEnds<kEnd, kLow>(low);
  if constexpr (kQuad == 3 || kHigh != Chunks::low(kQuad + 1)) {
    misplaced |= misplacedEnds<kEnd, kHigh>(high);
  }
  return _mm512_permutex2var_epi8(low, constant(Chunks::kGather[kQuad].data()), high);
}

// Sixteen of the byte offsets packed in `offsets`, from the kQuarter-th,
// as dwords with `from` added, at out + 16 * kQuarter.
template <int kQuarter>
inline void storeOffsets(__m512i offsets, __m512i from, std::uint32_t* out) {
  _mm512_storeu_si512(
      out + std::size_t{16} * kQuarter,
      _mm512_add_epi32(_mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(offsets, kQuarter)), from));
}

// Two lines (kGroupLineReads readable bytes each) in the halves of a vector.
inline __m512i linePair(const unsigned char* low, const unsigned char* high) {
  static_assert(kGroupLineReads >= 32);
  return _mm512_inserti64x4(
      _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(low))),
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(high)), 1);
}

// Four lines (kGroupLineReads readable bytes each), gathered.
inline __m512i quad(const unsigned char* const* lines) {
  return _mm512_permutex2var_epi8(linePair(lines[0], lines[1]), constant(kGatherLines.data()),
                                  linePair(lines[2], lines[3]));
}

// The sums of the sixteen lines gathered four in each of q, in order.
inline __m512i sixteenLineSums(const __m512i* q) {
  return _mm512_permutex2var_epi32(eightLineSums(q[0], q[1]), constant(kLowDwords.data()),
                                   eightLineSums(q[2], q[3]));
}

}  // namespace avx512

struct Avx512 : Avx2 {
  using LineEnd = layout::LineEnd;
  static constexpr const char* kName = "avx512";
  static constexpr auto supported = cpuHasAvx512Vbmi;  // outside the region: any CPU runs it

  // A block: -1 when a line end is not in its place, otherwise its pass
  // mask. Ends checked and lines gathered from the same loads: in place of
  // the loop's block (byte bitmaps, then lines gathered in pairs), 0.64x of
  // the time uniform and with non-digits, pinned on the Zen 5, 10M lines.
  template <LineEnd kEnd>
  static int block(const unsigned char* first) {
    std::uint64_t misplaced = 0;
    const __m512i q[] = {
        avx512::blockQuad<kEnd, 0>(first, misplaced), avx512::blockQuad<kEnd, 1>(first, misplaced),
        avx512::blockQuad<kEnd, 2>(first, misplaced), avx512::blockQuad<kEnd, 3>(first, misplaced)};
    if (misplaced != 0) return -1;
    __mmask16 pass = avx512::multiplesOfTen(avx512::sixteenLineSums(q));
    // In a block of LF lines, a CR as the 19th character goes with the LF
    // and leaves the line too short.
    if constexpr (kEnd == LineEnd::kLf) pass = _kandn_mask16(avx512::crAs19th(q), pass);
    return static_cast<int>(avx512::bitsOf(pass));
  }

  // The LFs of the 64 bytes at p as offsets from p - base (sixteen stored
  // whether there or not, all 64 when more), packed by one vpcompressb;
  // returns how many. In place of the loop's bit scans, pinned on the Zen 5,
  // 10M lines: random shapes 0.92x of the time, the regular batches within 3%.
  static std::size_t lfOffsets(const unsigned char* p, std::uint32_t base, std::uint32_t* offsets) {
    const __mmask64 lfs = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p), _mm512_set1_epi8('\n'));
    const __m512i packed =
        _mm512_maskz_compress_epi8(lfs, avx512::constant(avx512::kByteOffsets.data()));
    const __m512i from = _mm512_set1_epi32(static_cast<int>(base));
    avx512::storeOffsets<0>(packed, from, offsets);
    const auto count = static_cast<std::size_t>(_mm_popcnt_u64(lfs));
    if (count > 16) [[unlikely]] {
      avx512::storeOffsets<1>(packed, from, offsets);
      avx512::storeOffsets<2>(packed, from, offsets);
      avx512::storeOffsets<3>(packed, from, offsets);
    }
    return count;
  }

  // The loop's group with the starts and lengths in vectors and the CR rule
  // from the gathered lines: in place of the loop's, 0.89x of the time with
  // random shapes and 0.91x with trailing fields (pinned, Zen 5, 10M lines).
  static unsigned group(const unsigned char* base, std::uint32_t firstStart,
                        const std::uint32_t* lfs) {
    const __m512i ends = _mm512_loadu_si512(lfs);
    // Each line starts after the LF before it, the first after the byte
    // before firstStart.
    const __m512i before = _mm512_set1_epi32(static_cast<int>(firstStart - 1));
    const __m512i starts =
        _mm512_add_epi32(_mm512_alignr_epi32(ends, before, 15), _mm512_set1_epi32(1));
    const __m512i lengths = _mm512_sub_epi32(ends, starts);
    const __mmask16 longLines =
        _mm512_cmpgt_epi32_mask(lengths, _mm512_set1_epi32(static_cast<int>(kReadWidth) - 1));
    const __mmask16 exactly19 =
        _mm512_cmpeq_epi32_mask(lengths, _mm512_set1_epi32(static_cast<int>(kReadWidth)));
    // The lines' addresses from the LFs before them: loads the addressing
    // takes in, where the starts' vector would be taken apart lane by lane.
    const unsigned char* lines[kGroupLines];
    lines[0] = base + firstStart;
    for (std::size_t line = 1; line < kGroupLines; ++line) lines[line] = base + lfs[line - 1] + 1;
    const __m512i q[] = {avx512::quad(lines), avx512::quad(lines + 4), avx512::quad(lines + 8),
                         avx512::quad(lines + 12)};
    const __mmask16 pass = avx512::multiplesOfTen(avx512::sixteenLineSums(q));
    const __mmask16 shortened = _kand_mask16(avx512::crAs19th(q), exactly19);
    return avx512::bitsOf(_kandn_mask16(shortened, _kand_mask16(pass, longLines)));
  }

  // Its own, not AVX2's: the generic code built for AVX-512.
  template <class Generic, class... Args>
  [[gnu::noinline, gnu::flatten]] static auto compiled(Args... args) {
    return Generic::template run<Avx512>(args...);
  }
};
CARDCHECK_END_TARGET_REGION

}  // namespace cardcheck::isa

#ifdef CARDCHECK_AVX512_DIAGNOSTICS_PUSHED
#pragma GCC diagnostic pop
#undef CARDCHECK_AVX512_DIAGNOSTICS_PUSHED
#endif

#endif  // CARDCHECK_X86_64
