// The batch driver: the count, the one character consumed after it, then `n`
// card lines, each answered with "Valid\n" or "Invalid\n".
//
// Input is streamed block by block and only the first 19 characters of a
// line are ever kept, so memory stays flat whatever the line lengths or the
// number of lines. A CR right before an LF is dropped wherever it occurs, so
// a CR LF batch gives the verdicts of its LF twin.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "checksum.hpp"
#include "io.hpp"

namespace cardcheck {

// Room the output buffer must have for the verdicts of one kernel block.
inline constexpr std::size_t kMinOutputBuffer = 64;

namespace detail {

// The white space a "%d" read skips before the number.
constexpr bool isCountSpace(int character) {
  return character == ' ' || character == '\t' || character == '\n' || character == '\v' ||
         character == '\f' || character == '\r';
}

// A CR right before the LF is not part of the line; it only shortens a line
// of exactly 19 characters below what the checksum reads.
inline bool longEnough(const unsigned char* line, std::size_t length) {
  return length > kCardLength || (length == kCardLength && line[kCardLength - 1] != '\r');
}

// The part of a card line seen so far when it spans input blocks.
struct PartialLine {
  unsigned char head[kCardLength] = {};
  std::size_t length = 0;  // all characters seen, kept or not

  void append(const unsigned char* text, std::size_t count) {
    if (length < kCardLength) {
      std::memcpy(head + length, text, std::min(count, kCardLength - length));
    }
    length += count;
  }
  // The line closed by an LF.
  bool passesAtLf() const { return longEnough(head, length) && cardPasses(head); }
  // The line closed by the end of input: a final CR is an ordinary character.
  bool passesAtEnd() const { return linePasses(head, length); }
};

// Both verdict words fit in 8 bytes: always copy 8, keep what the word needs.
inline constexpr char kVerdictSlots[2][8] = {{'I', 'n', 'v', 'a', 'l', 'i', 'd', '\n'},
                                             {'V', 'a', 'l', 'i', 'd', '\n', 0, 0}};

inline char* putVerdict(char* out, bool passed) {
  std::memcpy(out, kVerdictSlots[passed ? 1 : 0], 8);
  return out + (passed ? kValidWord.size() : kInvalidWord.size());
}

inline char* putBlockVerdicts(char* out, unsigned mask, std::size_t lines) {
  for (std::size_t group = 0; group < lines; group += 4) {
    const unsigned index = (mask >> group) & 15U;
    std::memcpy(out, kVerdictGroups.text[index].data(), 32);
    out += kVerdictGroups.length[index];
  }
  return out;
}

}  // namespace detail

// What a line scanner leaves: the first byte it did not use, the end of the
// verdicts it wrote, and the card lines still to come.
struct ScanResult {
  const unsigned char* next;
  char* out;
  std::uint32_t remaining;
};

// Decides the card lines that are complete (LF-terminated) in [begin, end),
// at most `remaining` of them, writing their verdicts from out. It stops
// early when fewer than kMinOutputBuffer bytes are left before outEnd; when
// it stops with lines to come and room to spare, the bytes from `next` on
// hold no LF.
using LineScanFunction = ScanResult (*)(const unsigned char* begin, const unsigned char* end,
                                        char* out, const char* outEnd, std::uint32_t remaining);

struct LineScanner {
  const char* name;
  LineScanFunction scan;
};

namespace detail {

// Verdicts of the `lines` lines ending at base + lfs[i], the first starting
// at base + firstStart, each with 20 readable bytes: every line evaluated
// and its length applied after, sparing the branches that mixed batches
// would mispredict.
template <std::size_t kLines, class Cards>
inline unsigned groupVerdicts(const unsigned char* base, std::uint32_t firstStart,
                              const std::uint32_t* lfs, Cards cards) {
  std::uint32_t starts[kLines];
  unsigned longLines = 0;
  for (std::size_t i = 0; i < kLines; ++i) {
    starts[i] = i == 0 ? firstStart : lfs[i - 1] + 1;
    longLines |= static_cast<unsigned>(longEnough(base + starts[i], lfs[i] - starts[i])) << i;
  }
  return cards(base, starts, longLines) & longLines;
}

// How many LFs a scanner looks for before it evaluates their lines.
inline constexpr std::size_t kLfGroup = 32;

// Offsets from p of the LFs in [p, end), 64 bytes at a time until at least
// kLfGroup are found (at most kLfGroup + 63 are stored). Returns how many.
template <class Ops>
[[gnu::always_inline]] inline std::size_t indexLfs(const unsigned char* p, const unsigned char* end,
                                                   std::uint32_t* offsets) {
  std::size_t count = 0;
  std::uint32_t base = 0;
  const auto size = static_cast<std::size_t>(end - p);
  for (; count < kLfGroup && size - base >= 64; base += 64) {
    std::uint64_t mask = Ops::lfMask64(p + base);
    const auto bits = static_cast<std::size_t>(__builtin_popcountll(mask));
    // Four are stored unconditionally (mostly there are no more), the rest
    // one by one; stores past `bits` are overwritten or never read.
    for (std::size_t i = 0; i < 4; ++i) {
      offsets[count + i] = base + Ops::lowestBit(mask);
      mask &= mask - 1;
    }
    for (std::size_t i = 4; i < bits; ++i) {
      offsets[count + i] = base + Ops::lowestBit(mask);
      mask &= mask - 1;
    }
    count += bits;
  }
  for (; count < kLfGroup && base < size; ++base) {
    if (p[base] == '\n') offsets[count++] = base;
  }
  return count;
}

// The scanning loop, shared by every instruction set: blocks of uniform
// lines through the block kernel while it accepts them, other lines in
// groups through the multi-line evaluation, the last few one by one.
// Inlined into each instruction set's entry point so that its helpers
// inline too.
template <class Ops>
[[gnu::always_inline]] inline ScanResult scanLines(const unsigned char* p, const unsigned char* end,
                                                   char* out, const char* outEnd,
                                                   std::uint32_t remaining) {
  constexpr std::size_t kLines = Ops::kBlockLines;
  constexpr std::size_t kBlockBytes = kLines * kUniformLineLength;
  static_assert(kLines * 8 <= kMinOutputBuffer);
  // After the block kernel refuses a block, this many lines go one at a
  // time before it is tried again: on a batch of mixed lines it would fail
  // nearly every time, and a uniform run still reaches it soon.
  constexpr std::size_t kLinesAfterRefusal = 4 * kLines;
  std::size_t singleLines = 0;
  while (remaining != 0 && static_cast<std::size_t>(outEnd - out) >= kMinOutputBuffer) {
    if (singleLines == 0 && remaining >= kLines &&
        static_cast<std::size_t>(end - p) >= kBlockBytes) {
      const int mask = Ops::block(p);
      if (mask >= 0) {
        out = putBlockVerdicts(out, static_cast<unsigned>(mask), kLines);
        p += kBlockBytes;
        remaining -= static_cast<std::uint32_t>(kLines);
        continue;
      }
      singleLines = kLinesAfterRefusal;
    }
    // Lines of any shape. Their LFs are found first, up to kLfGroup at a
    // time, from a bitmap of 64 bytes per step: so finding a line's end
    // never waits on the evaluation of the line before, and lines overlap in
    // the pipeline instead of running one after another.
    std::uint32_t lfOffsets[kLfGroup + 64];
    std::size_t found = indexLfs<Ops>(p, end, lfOffsets);
    if (found == 0) return {p, out, remaining};
    found = std::min(
        {found, static_cast<std::size_t>(remaining), static_cast<std::size_t>(outEnd - out) / 8});
    std::uint32_t start = 0;  // of the next line, from p
    std::size_t line = 0;
    // Whole groups through the multi-line evaluation. It reads 20 bytes from
    // each start: the group's last start having them means all do.
    for (; line + kLines <= found; line += kLines) {
      if (static_cast<std::size_t>(end - p) - (lfOffsets[line + kLines - 2] + 1) <= kCardLength) {
        break;
      }
      out = putBlockVerdicts(out, Ops::group(p, start, lfOffsets + line), kLines);
      start = lfOffsets[line + kLines - 1] + 1;
    }
    for (; line < found; ++line) {
      const std::uint32_t lf = lfOffsets[line];
      out = putVerdict(out, longEnough(p + start, lf - start) && cardPasses(p + start));
      start = lf + 1;
    }
    p += start;
    remaining -= static_cast<std::uint32_t>(found);
    singleLines = singleLines > found ? singleLines - found : 0;
  }
  return {p, out, remaining};
}

struct PortableOps {
  static constexpr std::size_t kBlockLines = 4;
  static int block(const unsigned char* p) { return uniformBlockPortable(p); }
  static std::uint64_t lfMask64(const unsigned char* p) {
    std::uint64_t mask = 0;
    for (unsigned i = 0; i < 64; ++i) mask |= static_cast<std::uint64_t>(p[i] == '\n') << i;
    return mask;
  }
  static std::uint32_t lowestBit(std::uint64_t mask) {
    return mask != 0 ? static_cast<std::uint32_t>(__builtin_ctzll(mask)) : 0;
  }
  static unsigned group(const unsigned char* base, std::uint32_t firstStart,
                        const std::uint32_t* lfs) {
    return groupVerdicts<kBlockLines>(base, firstStart, lfs, cardsPassPortable);
  }
};

#if CARDCHECK_X86
struct Sse2Ops {
  static constexpr std::size_t kBlockLines = 4;
  static int block(const unsigned char* p) { return uniformBlockSse2(p); }
  static std::uint64_t lfMask64(const unsigned char* p) {
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const auto bits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), _mm_set1_epi8('\n'))));
      mask |= std::uint64_t{bits} << (16 * i);
    }
    return mask;
  }
  static std::uint32_t lowestBit(std::uint64_t mask) { return PortableOps::lowestBit(mask); }
  static unsigned group(const unsigned char* base, std::uint32_t firstStart,
                        const std::uint32_t* lfs) {
    return groupVerdicts<kBlockLines>(base, firstStart, lfs, cardsPassSse2);
  }
};

struct Avx2Ops {
  static constexpr std::size_t kBlockLines = 8;
  __attribute__((target("avx2"))) static int block(const unsigned char* p) {
    return uniformBlockAvx2(p);
  }
  __attribute__((target("avx2"))) static std::uint64_t lfMask64(const unsigned char* p) {
    const __m256i lf = _mm256_set1_epi8('\n');
    const auto low = static_cast<std::uint32_t>(_mm256_movemask_epi8(
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), lf)));
    const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), lf)));
    return low | std::uint64_t{high} << 32;
  }
  // BMI1 comes with every AVX2 processor; tzcnt of 0 is 64, harmless here.
  __attribute__((target("avx2,bmi"))) static std::uint32_t lowestBit(std::uint64_t mask) {
    return static_cast<std::uint32_t>(_tzcnt_u64(mask));
  }
  // The group's starts and lengths in one vector each.
  __attribute__((target("avx2,bmi"))) static unsigned group(const unsigned char* base,
                                                            std::uint32_t firstStart,
                                                            const std::uint32_t* lfs) {
    const __m256i lf = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lfs));
    const __m256i starts = _mm256_blend_epi32(
        _mm256_add_epi32(_mm256_permutevar8x32_epi32(lf, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6)),
                         _mm256_set1_epi32(1)),
        _mm256_set1_epi32(static_cast<int>(firstStart)), 0x01);
    const __m256i lengths = _mm256_sub_epi32(lf, starts);
    auto longLines = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(
        _mm256_cmpgt_epi32(lengths, _mm256_set1_epi32(static_cast<int>(kCardLength) - 1)))));
    alignas(32) std::uint32_t start[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(start), starts);
    auto exactly19 = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(
        _mm256_cmpeq_epi32(lengths, _mm256_set1_epi32(static_cast<int>(kCardLength))))));
    for (; exactly19 != 0; exactly19 &= exactly19 - 1) {
      const auto i = static_cast<unsigned>(__builtin_ctz(exactly19));
      if (base[start[i] + kCardLength - 1] == '\r') longLines &= ~(1U << i);
    }
    return cardsPassAvx2(base, start, longLines) & longLines;
  }
};
#endif

}  // namespace detail

inline ScanResult scanLinesPortable(const unsigned char* begin, const unsigned char* end, char* out,
                                    const char* outEnd, std::uint32_t remaining) {
  return detail::scanLines<detail::PortableOps>(begin, end, out, outEnd, remaining);
}

#if CARDCHECK_X86
inline ScanResult scanLinesSse2(const unsigned char* begin, const unsigned char* end, char* out,
                                const char* outEnd, std::uint32_t remaining) {
  return detail::scanLines<detail::Sse2Ops>(begin, end, out, outEnd, remaining);
}

__attribute__((target("avx2,bmi"))) inline ScanResult scanLinesAvx2(const unsigned char* begin,
                                                                    const unsigned char* end,
                                                                    char* out, const char* outEnd,
                                                                    std::uint32_t remaining) {
  return detail::scanLines<detail::Avx2Ops>(begin, end, out, outEnd, remaining);
}
#endif

// Every scanner this CPU can run, fastest first; the portable one last.
inline std::span<const LineScanner> supportedScanners() {
  static const auto scanners = [] {
    detail::SupportedList<LineScanner, 3> list;
#if CARDCHECK_X86
    if (detail::cpuHasAvx2()) list.add({"avx2", scanLinesAvx2});
    list.add({"sse2", scanLinesSse2});
#endif
    list.add({"portable", scanLinesPortable});
    return list;
  }();
  return scanners.view();
}

// Chosen once, from the CPU's features.
inline const LineScanner& bestScanner() { return supportedScanners().front(); }

template <class Sys>
class BatchDriver {
 public:
  // outBuffer must hold at least kMinOutputBuffer bytes; inBuffer any size.
  // A regular file is mapped mapWindow bytes at a time (a multiple of the
  // page size; 0 reads it into inBuffer instead).
  BatchDriver(Sys& sys, int inFd, int outFd, std::span<char> inBuffer, std::span<char> outBuffer,
              const LineScanner& scanner, std::size_t mapWindow)
      : in_(sys, inFd, inBuffer, mapWindow), out_(sys, outFd, outBuffer), scanner_(scanner) {
    in_.tie(&out_);
  }

  // Runs the whole batch and closes the output. Returns the failure that
  // ended it early, if any; the verdicts decided before a read failure are
  // written first.
  IoFailure run() {
    bool endMet = false;
    const std::int32_t n = readCount(endMet);
    // A read that failed is no end of input: nothing is decided then.
    if (n > 0 && !in_.failure()) {
      if (endMet) {
        // Nothing follows the count: every line read finds an empty line.
        out_.putRepeated(kInvalidWord, static_cast<std::uint32_t>(n));
      } else {
        readCardLines(static_cast<std::uint32_t>(n));
      }
    }
    if (!in_.failure()) in_.handBackUnread();
    out_.close();
    if (in_.failure()) return in_.failure();
    return out_.failure();
  }

 private:
  // The next character as the batch sees it: a CR right before an LF is
  // dropped. -1 at end of input.
  int nextCharacter() {
    const int character = in_.next();
    if (character == '\r' && in_.peek() == '\n') return in_.next();
    return character;
  }

  // Reads the count as a "%d" read does (white space skipped, optional sign,
  // digits), then consumes the one character after it, which in a well-formed
  // batch is the count line's LF. The character that ends the number is
  // exactly the one consumed, so it is consumed here already. A count beyond
  // the 32-bit range saturates; no number at all counts 0.
  std::int32_t readCount(bool& endMet) {
    int character = nextCharacter();
    while (detail::isCountSpace(character)) character = nextCharacter();
    const bool negative = character == '-';
    if (character == '-' || character == '+') character = nextCharacter();
    constexpr std::int64_t kLimit = std::int64_t{1} << 31;
    std::int64_t magnitude = 0;
    while (character >= '0' && character <= '9') {
      magnitude = std::min(magnitude * 10 + (character - '0'), kLimit);
      character = nextCharacter();
    }
    endMet = character < 0;
    return static_cast<std::int32_t>(negative ? -magnitude : std::min(magnitude, kLimit - 1));
  }

  // Each step below works on the block as it stands and is kept only once
  // the reader confirms the block: when a mapped file was cut (or failed)
  // meanwhile, the block now ends where the file's bytes end and the step
  // is taken again on what is left.
  void readCardLines(std::uint32_t remaining) {
    detail::PartialLine partial;
    in_.allowMapping();
    while (remaining != 0) {
      if (in_.available() == 0 && !in_.refill()) {
        if (in_.failure() || out_.failure()) return;
        // The end of input closes the line being read, which may be empty;
        // every line read after it finds the same text.
        putRepeatedVerdict(partial.passesAtEnd(), remaining);
        return;
      }
      if (!makeRoom()) return;
      if (partial.length != 0) {
        // A line begun in an earlier block.
        const unsigned char* start = in_.data();
        const auto* lf =
            static_cast<const unsigned char*>(std::memchr(start, '\n', in_.available()));
        detail::PartialLine grown = partial;
        grown.append(start, static_cast<std::size_t>((lf != nullptr ? lf : in_.end()) - start));
        const bool passed = lf != nullptr && grown.passesAtLf();
        if (!in_.intact()) continue;
        if (lf == nullptr) {
          partial = grown;
          in_.consume(in_.available());
          continue;
        }
        out_.advance(
            static_cast<std::size_t>(detail::putVerdict(out_.cursor(), passed) - out_.cursor()));
        partial = {};
        in_.consumeTo(lf + 1);
        --remaining;
        continue;
      }
      char* const out = out_.cursor();
      const ScanResult scanned =
          scanner_.scan(in_.data(), in_.end(), out, out + out_.space(), remaining);
      if (!in_.intact()) continue;
      out_.advance(static_cast<std::size_t>(scanned.out - out));
      in_.consumeTo(scanned.next);
      remaining = scanned.remaining;
      if (remaining != 0 && out_.space() >= kMinOutputBuffer) {
        // No LF in the rest of the block: a line that goes on in the next.
        partial.append(in_.data(), in_.available());
        in_.consume(in_.available());
      }
    }
  }

  // Makes room for one block's verdicts; false once output has failed.
  bool makeRoom() {
    if (out_.space() < kMinOutputBuffer) out_.flush();
    return !out_.failure();
  }

  void putRepeatedVerdict(bool passed, std::uint32_t count) {
    out_.putRepeated(passed ? kValidWord : kInvalidWord, count);
  }

  FdReader<Sys> in_;
  FdWriter<Sys> out_;
  const LineScanner& scanner_;
};

template <class Sys>
IoFailure runBatch(Sys& sys, int inFd, int outFd, std::span<char> inBuffer,
                   std::span<char> outBuffer, const LineScanner& scanner = bestScanner(),
                   std::size_t mapWindow = 0) {
  return BatchDriver<Sys>(sys, inFd, outFd, inBuffer, outBuffer, scanner, mapWindow).run();
}

}  // namespace cardcheck
