// The scanning loop and its algorithms, written once and compiled for each
// instruction set from what its file here supplies, and the one list of
// instruction sets the program, tests, benchmarks and fuzzers take theirs
// from. Uses card.hpp, verdicts.hpp and the files beside it.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "../card.hpp"
#include "../verdicts.hpp"
#include "avx2.hpp"
#include "avx512.hpp"
#include "lanes.hpp"
#include "neon.hpp"
#include "portable.hpp"
#include "sse42.hpp"
#include "target.hpp"

namespace cardcheck {

// What a scan leaves: the first byte it did not use, the end of the
// verdicts it wrote, and the card lines still to come.
struct ScanResult {
  const unsigned char* next;
  char* out;
  std::uint32_t remaining;
};

// What a scan keeping its verdicts as bits leaves: the first byte not used,
// and the lines it decided.
struct ScanBitsResult {
  const unsigned char* next;
  std::uint32_t decided;
};

// The longest range one scan may be given: the loop keeps LF offsets from
// where it stands in 32 bits, and a line without an LF can make them as
// long as the range. Every caller's buffer or chunk is checked against it.
inline constexpr std::size_t kMaxScanBytes = std::size_t{1} << 30;

// The room the driver keeps for a scan: the verdicts of a group of lines.
inline constexpr std::size_t kMinOutputBuffer = isa::kGroupLines * kMaxVerdictLength;

// What an instruction set's type supplies: kName; supported(), whether this
// CPU and system run it; kCountsBits, whether it is built for an
// instruction that counts set bits (POPCNT, NEON's CNT); byteMask64<kByte>(p),
// bit i set when p[i] is kByte, for 64 bytes; passes(base, starts), bit i
// set when the line at base + starts[i] (of kGroupLines, 20 readable bytes
// each) totals a multiple of ten, whatever its bytes; compiled<Generic>(args),
// Generic::run<Isa>(args) built for the instruction set, all of it inlined.
template <class Isa>
concept IsaImplementation = requires(const unsigned char* p, const std::uint32_t* starts) {
  { Isa::kName } -> std::convertible_to<const char*>;
  { Isa::supported() } -> std::same_as<bool>;
  { Isa::kCountsBits } -> std::convertible_to<bool>;
  { Isa::template byteMask64<'\n'>(p) } -> std::same_as<std::uint64_t>;
  { Isa::passes(p, starts) } -> std::same_as<unsigned>;
};

// Where an implementation does an algorithm its own way, measured faster
// (AVX-512, with the figures): lfOffsets(p, base, offsets), the LFs of the
// 64 bytes at p as offsets from p - base (up to 64 stored, any past the
// count), returning how many; block<kEnd>(p), in place of decideBlock's;
// group(base, firstStart, lfs), in place of groupPasses'.
template <class Isa>
concept HasLfOffsets = requires(const unsigned char* p, std::uint32_t* offsets) {
  { Isa::lfOffsets(p, std::uint32_t{0}, offsets) } -> std::same_as<std::size_t>;
};
template <class Isa>
concept HasBlock = requires(const unsigned char* p) {
  { Isa::template block<layout::LineEnd::kLf>(p) } -> std::same_as<int>;
};
template <class Isa>
concept HasGroup = requires(const unsigned char* p, const std::uint32_t* lfs) {
  { Isa::group(p, std::uint32_t{0}, lfs) } -> std::same_as<unsigned>;
};

namespace detail {

using isa::kGroupLines;

// The LFs a round looks for before it evaluates their lines: four groups,
// so that only the loop that finds them ends at a varying count.
inline constexpr std::size_t kLfGroup = 4 * kGroupLines;

// Where a round keeps its LF offsets (at most kLfGroup + 63): the thread's,
// not the loop's frame, which a small thread stack allows 1 KiB (in the
// frame, the AVX2 loop took 1,120 bytes, 1,312 with Windows' ABI).
alignas(64) inline thread_local std::array<std::uint32_t, kLfGroup + 64> lfScratch;

// How far ahead the loop asks for bytes: the hardware's prefetchers stop at
// page boundaries; a page ahead took a pinned 200 MB run from 1.01x to 0.93x
// of `wc -l`.
inline constexpr std::size_t kPrefetchDistance = 4096;
inline constexpr std::size_t kCacheLine = 64;

// Asks for the cache lines kPrefetchDistance past [p, p + kBytes), or for
// the end when nearer; spelled out, as at -O2 a loop over them stayed a loop.
template <std::size_t... kLine>
[[gnu::always_inline]] inline void prefetchLines(const unsigned char* p, std::size_t left,
                                                 std::index_sequence<kLine...> /*lines*/) {
  if (left > kPrefetchDistance + sizeof...(kLine) * kCacheLine) [[likely]] {
    (__builtin_prefetch(p + kPrefetchDistance + kLine * kCacheLine), ...);
  } else {
    (__builtin_prefetch(p + std::min(kPrefetchDistance + kLine * kCacheLine, left)), ...);
  }
}

template <std::size_t kBytes>
[[gnu::always_inline]] inline void prefetchAhead(const unsigned char* p, const unsigned char* end) {
  prefetchLines(p, static_cast<std::size_t>(end - p),
                std::make_index_sequence<(kBytes + kCacheLine - 1) / kCacheLine>());
}

// The set bits of mask: by the instruction where there is one, otherwise in
// the word, where GCC's builtin would call libgcc's __popcountdi2.
template <class Isa>
[[gnu::always_inline]] inline std::size_t bitCount(std::uint64_t mask) {
  if constexpr (Isa::kCountsBits) {
    return static_cast<std::size_t>(__builtin_popcountll(mask));
  } else {
    mask -= (mask >> 1) & 0x5555555555555555;
    mask = (mask & 0x3333333333333333) + ((mask >> 2) & 0x3333333333333333);
    mask = (mask + (mask >> 4)) & 0x0F0F0F0F0F0F0F0F;
    return static_cast<std::size_t>((mask * 0x0101010101010101) >> 56);
  }
}

// The offsets of the LFs among the 64 bytes at p + base (at most 64 stored,
// any past the count); returns how many. kFarFromEnd: a page ahead is there
// to ask for. kStored offsets are stored every time, and only more than
// that branches (ScanPolicy::kLongLine).
template <class Isa, std::size_t kStored, bool kFarFromEnd>
[[gnu::always_inline]] inline std::size_t indexLfChunk(const unsigned char* p,
                                                       const unsigned char* end, std::uint32_t base,
                                                       std::uint32_t* offsets) {
  if constexpr (kFarFromEnd) {
    __builtin_prefetch(p + base + kPrefetchDistance);
  } else {
    prefetchAhead<64>(p + base, end);
  }
  if constexpr (HasLfOffsets<Isa>) {
    return Isa::lfOffsets(p + base, base, offsets);
  } else {
    std::uint64_t mask = Isa::template byteMask64<'\n'>(p + base);
    const std::size_t bits = bitCount<Isa>(mask);
    // The top bit set, the lowest is defined without a branch on the count.
    const auto lowest = [&mask] {
      return static_cast<std::uint32_t>(__builtin_ctzll(mask | std::uint64_t{1} << 63));
    };
#pragma GCC unroll 4
    for (std::size_t i = 0; i < kStored; ++i) {
      offsets[i] = base + lowest();
      mask &= mask - 1;
    }
    if (bits > kStored) {
      for (std::size_t i = kStored; i < bits; ++i) {
        offsets[i] = base + lowest();
        mask &= mask - 1;
      }
    }
    return bits;
  }
}

// Offsets from p of the LFs in [p, end), 64 bytes at a time until at least
// kLfGroup are found; returns how many.
template <class Isa, std::size_t kStored>
[[gnu::always_inline]] inline std::size_t indexLfs(const unsigned char* p, const unsigned char* end,
                                                   std::uint32_t* offsets) {
  std::size_t count = 0;
  std::uint32_t base = 0;
  const auto size = static_cast<std::size_t>(end - p);
  // Up to a page and 64 bytes before the end, the prefetch needs no clamp.
  const std::size_t farFromEnd =
      size > kPrefetchDistance + 64 ? size - (kPrefetchDistance + 64) : 0;
  for (; count < kLfGroup && base < farFromEnd; base += 64) {
    count += indexLfChunk<Isa, kStored, true>(p, end, base, offsets + count);
  }
  for (; count < kLfGroup && size - base >= 64; base += 64) {
    count += indexLfChunk<Isa, kStored, false>(p, end, base, offsets + count);
  }
  for (; count < kLfGroup && base < size; ++base) {
    if (p[base] == '\n') offsets[count++] = base;
  }
  return count;
}

// A block: kGroupLines lines of 19 characters and the line end kEnd end to
// end, read as 64-byte chunks (the last ending with the block): in each,
// where its LFs must be and nothing else an LF, and the CRs that must be
// there (CR LF) or that shorten a line of 19 below what the checksum reads.
template <layout::LineEnd kEnd>
struct BlockEnds {
  static constexpr std::size_t kLength = layout::lineLength(kEnd);
  static constexpr std::size_t kBytes = kGroupLines * kLength;
  static constexpr std::size_t kChunks = (kBytes + 63) / 64;
  static constexpr bool kCrLf = kEnd == layout::LineEnd::kCrLf;
  static constexpr std::size_t at(std::size_t chunk) { return std::min(64 * chunk, kBytes - 64); }
  static constexpr std::array<std::uint64_t, kChunks> placesOf(std::size_t offset) {
    std::array<std::uint64_t, kChunks> bits{};
    for (std::size_t chunk = 0; chunk < kChunks; ++chunk) {
      bits[chunk] = isa::linePlaces(kLength, offset, at(chunk));
    }
    return bits;
  }
  static constexpr auto kLfs = placesOf(kLength - 1);
  static constexpr auto kStarts = [] {
    std::array<std::uint32_t, kGroupLines> starts{};
    for (std::size_t line = 0; line < kGroupLines; ++line) {
      starts[line] = static_cast<std::uint32_t>(line * kLength);
    }
    return starts;
  }();
  static constexpr auto kCrPlaces = placesOf(kCrLf ? kReadWidth : kReadWidth - 1);
};

// A block: -1 when its ends are not in place, otherwise its pass mask.
template <class Isa, layout::LineEnd kEnd>
[[gnu::always_inline]] inline int decideBlock(const unsigned char* block) {
  using E = BlockEnds<kEnd>;
  if constexpr (HasBlock<Isa>) {
    return Isa::template block<kEnd>(block);
  } else {
    std::uint64_t misplaced = 0;
    std::uint64_t crs = 0;  // CR LF: those not in their places; LF: those shortening a line
#pragma GCC unroll 8
    for (std::size_t chunk = 0; chunk < E::kChunks; ++chunk) {
      const unsigned char* at = block + E::at(chunk);
      misplaced |= Isa::template byteMask64<'\n'>(at) ^ E::kLfs[chunk];
      crs |= (Isa::template byteMask64<'\r'>(at) & E::kCrPlaces[chunk]) ^
             (E::kCrLf ? E::kCrPlaces[chunk] : 0);
    }
    if (misplaced != 0 || (E::kCrLf && crs != 0)) return -1;
    unsigned mask = Isa::passes(block, E::kStarts.data());
    if (crs != 0) [[unlikely]] {
      for (std::size_t line = 0; line < kGroupLines; ++line) {
        if (!longEnough(block + E::kStarts[line], kReadWidth)) mask &= ~(1U << line);
      }
    }
    return static_cast<int>(mask);
  }
}

// Up to runBlocks blocks from p, each one's pass mask into masks: how many
// in a row have their ends in place.
template <class Isa, layout::LineEnd kEnd>
[[gnu::always_inline]] inline std::size_t decideBlocks(const unsigned char* p,
                                                       const unsigned char* end,
                                                       std::size_t runBlocks, unsigned* masks) {
  constexpr std::size_t kBlockBytes = BlockEnds<kEnd>::kBytes;
  std::size_t decided = 0;
  for (; decided < runBlocks; ++decided) {
    const unsigned char* at = p + decided * kBlockBytes;
    prefetchAhead<kBlockBytes>(at, end);
    const int mask = decideBlock<Isa, kEnd>(at);
    if (mask < 0) break;
    masks[decided] = static_cast<unsigned>(mask);
  }
  return decided;
}

// The verdicts of the lines ending at base + lfs[i], the first starting at
// base + firstStart, each with kGroupLineReads readable bytes: every line
// evaluated, the length and CR rule applied after.
template <class Isa>
[[gnu::always_inline]] inline unsigned groupPasses(const unsigned char* base,
                                                   std::uint32_t firstStart,
                                                   const std::uint32_t* lfs) {
  if constexpr (HasGroup<Isa>) {
    return Isa::group(base, firstStart, lfs);
  } else {
    std::uint32_t starts[kGroupLines];
    unsigned longLines = 0;
    // longEnough without the branches random lengths mispredict.
#pragma GCC unroll 16
    for (std::size_t line = 0; line < kGroupLines; ++line) {
      starts[line] = line == 0 ? firstStart : lfs[line - 1] + 1;
      const std::uint32_t length = lfs[line] - starts[line];
      const bool crAs19th = base[starts[line] + kReadWidth - 1] == '\r';
      longLines |=
          static_cast<unsigned>((length > kReadWidth) | ((length == kReadWidth) & !crAs19th))
          << line;
    }
    return Isa::passes(base, starts) & longLines;
  }
}

// Whole groups of the `found` lines from p, their LFs at p + lfOffsets[i],
// each pass mask into groupMasks; returns how many. The group's last start
// having kGroupLineReads bytes to read means all do.
template <class Isa>
[[gnu::always_inline]] inline std::size_t decideGroups(const unsigned char* p,
                                                       const unsigned char* end,
                                                       const std::uint32_t* lfOffsets,
                                                       std::size_t found, unsigned* groupMasks) {
  std::uint32_t start = 0;  // of the group, from p
  std::size_t groups = 0;
  for (std::size_t line = 0; line + kGroupLines <= found && line < kLfGroup;
       line += kGroupLines, ++groups) {
    const std::size_t lastStart = lfOffsets[line + kGroupLines - 2] + 1;
    if (static_cast<std::size_t>(end - p) - lastStart < isa::kGroupLineReads) break;
    groupMasks[groups] = groupPasses<Isa>(p, start, lfOffsets + line);
    start = lfOffsets[line + kGroupLines - 1] + 1;
  }
  return groups;
}

// What the loop decides from what it has met: when blocks are tried again
// after a refusal, and how many LF offsets the index stores every time.
class ScanPolicy {
 public:
  // Blocks a run decides before their verdicts are written: each written at
  // once, the next one's place hung on its evaluation, 1.5x slower.
  static constexpr std::size_t kRunBlocks = 16;
  // Lines of any shape after a refusal before blocks are tried again, twice
  // as many after each refusal in a row, up to kMostLinesAfterRefusal: a
  // batch never uniform would refuse nearly every time.
  static constexpr std::size_t kFirstWait = 2 * kGroupLines;
  static constexpr std::size_t kMostLinesAfterRefusal = 2048;

  // Lines of this many bytes or more on average leave at most two LFs in
  // most 64 bytes: the index then stores two every time, otherwise four.
  // Four every time cost trailing fields 10% with AVX2 (pinned, Zen 5), two
  // cost random shapes 31% (a branch on two LFs or three, mispredicted).
  static constexpr std::size_t kLongLine = 32;

  // Whether the last round of lines of any shape had long lines.
  constexpr bool longLines() const { return longLines_; }
  // A round of lines of any shape took `bytes` for `lines` lines.
  constexpr void roundSpanned(std::size_t bytes, std::size_t lines) {
    longLines_ = bytes >= kLongLine * lines;
  }

  // Whether blocks are tried at the next line start that could begin one.
  constexpr bool blocksDue() const { return linesBeforeBlocks_ == 0; }
  // A run of blocks decided some lines: the refusals before were no run.
  constexpr void blocksDecided() { nextWait_ = kFirstWait; }
  // A block was refused before the run's end.
  constexpr void blockRefused() {
    linesBeforeBlocks_ = nextWait_;
    nextWait_ = std::min(2 * nextWait_, kMostLinesAfterRefusal);
  }
  // A round decided `lines` lines of any shape.
  constexpr void linesDecided(std::size_t lines) {
    linesBeforeBlocks_ = linesBeforeBlocks_ > lines ? linesBeforeBlocks_ - lines : 0;
  }

 private:
  std::size_t nextWait_ = kFirstWait;  // lines the next refusal waits
  std::size_t linesBeforeBlocks_ = 0;  // lines of any shape before blocks are tried again
  bool longLines_ = false;
};

// The scanning loop: blocks while their ends are in place, other lines in
// groups of any shape, the last few one by one.
struct ScanLoop {
  // Where the verdicts go: as text from `text`, or where that is null a bit
  // a line. One loop for both: one for each took 37-45 KB more of the
  // binary, text written from the bits 1.06-1.10x the time (pinned, Zen 5).
  struct Verdicts {
    char* text;
    VerdictBitWriter bits;
    void group(unsigned mask, std::size_t lines) {
      if (text == nullptr) return bits.group(mask, lines);
      text = putGroupVerdicts(text, mask, lines);
    }
    void one(bool passed) {
      if (text == nullptr) return bits.one(passed);
      text = putVerdict(text, passed);
    }
  };

  // A run of blocks from p, their verdicts written; whether it was whole.
  template <class Isa, layout::LineEnd kEnd>
  [[gnu::always_inline]] static bool blockRun(const unsigned char*& p, const unsigned char* end,
                                              Verdicts& out, std::uint32_t& left) {
    constexpr std::size_t kBlockBytes = BlockEnds<kEnd>::kBytes;
    const std::size_t runBlocks = std::min({ScanPolicy::kRunBlocks, left / kGroupLines,
                                            static_cast<std::size_t>(end - p) / kBlockBytes});
    unsigned masks[ScanPolicy::kRunBlocks];
    const std::size_t decided = decideBlocks<Isa, kEnd>(p, end, runBlocks, masks);
    for (std::size_t block = 0; block < decided; ++block) out.group(masks[block], kGroupLines);
    p += decided * kBlockBytes;
    left -= static_cast<std::uint32_t>(decided * kGroupLines);
    return decided == runBlocks;
  }

  // Decides up to `allowed` lines from p into `out`: the first byte not
  // used, the text's end and the lines of `allowed` left.
  template <class Isa>
  [[gnu::always_inline]] static ScanResult run(const unsigned char* p, const unsigned char* end,
                                               Verdicts out, std::uint32_t allowed) {
    using layout::LineEnd;
    constexpr std::size_t kLfBlockBytes = BlockEnds<LineEnd::kLf>::kBytes;
    constexpr std::size_t kCrLfBlockBytes = BlockEnds<LineEnd::kCrLf>::kBytes;
    static_assert(kGroupLines * kMaxVerdictLength <= kMinOutputBuffer);
    static_assert(kGroupLines % 8 == 0, "verdicts are written eight lines at a time");
    ScanPolicy policy;
    std::uint32_t left = allowed;
    while (left != 0) {
      if (policy.blocksDue() && left >= kGroupLines &&
          static_cast<std::size_t>(end - p) >= kLfBlockBytes) {
        // The first line's end says which block to try, if any.
        const std::uint32_t before = left;
        bool complete = false;
        bool tried = true;
        if (p[kReadWidth] == '\n') {
          complete = blockRun<Isa, LineEnd::kLf>(p, end, out, left);
        } else if (p[kReadWidth] == '\r' && p[kReadWidth + 1] == '\n' &&
                   static_cast<std::size_t>(end - p) >= kCrLfBlockBytes) {
          complete = blockRun<Isa, LineEnd::kCrLf>(p, end, out, left);
        } else {
          tried = false;
        }
        if (left != before) policy.blocksDecided();
        if (complete) continue;
        if (tried) policy.blockRefused();
      }
      // Lines of any shape, their LFs found first, so that finding a line's
      // end never waits on the evaluation of the line before.
      std::uint32_t* lfOffsets = lfScratch.data();
      std::size_t found = HasLfOffsets<Isa> || !policy.longLines()
                              ? indexLfs<Isa, 4>(p, end, lfOffsets)
                              : indexLfs<Isa, 2>(p, end, lfOffsets);
      if (found == 0) break;
      found = std::min<std::size_t>(found, left);
      // Whole groups, their verdicts written in one loop per round.
      unsigned groupMasks[kLfGroup / kGroupLines];
      const std::size_t groups = decideGroups<Isa>(p, end, lfOffsets, found, groupMasks);
      for (std::size_t group = 0; group < groups; ++group) {
        out.group(groupMasks[group], kGroupLines);
      }
      std::size_t line = groups * kGroupLines;
      std::uint32_t start = line == 0 ? 0 : lfOffsets[line - 1] + 1;  // of the next line, from p
      // Lines after the last whole group begin the next round's, unless
      // there is none: one by one cost more than finding their LFs again.
      if (line != 0) found = line;
      for (; line < found; ++line) {
        const std::uint32_t lf = lfOffsets[line];
        out.one(longEnough(p + start, lf - start) && cardPasses(p + start));
        start = lf + 1;
      }
      p += start;
      left -= static_cast<std::uint32_t>(found);
      policy.linesDecided(found);
      policy.roundSpanned(start, found);
    }
    if (out.text == nullptr) out.bits.finish();
    return {p, out.text, left};
  }
};

// The two scans of an Implementation: its one entry point, the scanning
// loop compiled for it (the same arguments' types), with each sink.
template <class Isa>
ScanResult scanText(const unsigned char* p, const unsigned char* end, char* out, const char* outEnd,
                    std::uint32_t remaining) {
  // Lines whose verdicts surely fit, so that every implementation stops at
  // the same byte.
  const auto allowed = static_cast<std::uint32_t>(
      std::min<std::size_t>(remaining, static_cast<std::size_t>(outEnd - out) / kMaxVerdictLength));
  const ScanResult outcome = Isa::template compiled<ScanLoop>(
      p, end, ScanLoop::Verdicts{out, VerdictBitWriter(nullptr, 0)}, allowed);
  return {outcome.next, outcome.out, remaining - (allowed - outcome.remaining)};
}

template <class Isa>
ScanBitsResult scanBits(const unsigned char* p, const unsigned char* end, std::uint64_t* words,
                        std::size_t first, std::uint32_t lines) {
  const ScanResult outcome = Isa::template compiled<ScanLoop>(
      p, end, ScanLoop::Verdicts{nullptr, VerdictBitWriter(words, first)}, lines);
  return {outcome.next, lines - outcome.remaining};
}

}  // namespace detail

// Decides the card lines that are complete (LF-terminated) in [begin, end),
// writing their verdicts from out: exactly as many as there are, but at
// most `remaining` and at most (outEnd - out) / kMaxVerdictLength, so every
// implementation stops at the same byte. When it decides fewer than both
// limits allow, the bytes from `next` on hold no LF.
using ScanFunction = ScanResult (*)(const unsigned char* begin, const unsigned char* end, char* out,
                                    const char* outEnd, std::uint32_t remaining);

// The same decisions kept a bit a line (VerdictBitWriter), from bit `first`
// of words on, at most `lines` of them, words having room for them all.
using ScanBitsFunction = ScanBitsResult (*)(const unsigned char* begin, const unsigned char* end,
                                            std::uint64_t* words, std::size_t first,
                                            std::uint32_t lines);

// One implementation: its name, whether this CPU runs it, and the scans the
// program calls (verdicts as text, and as bits for the threads). Tests and
// benchmarks reach its algorithms through the same types (BuiltIsas).
struct Implementation {
  const char* name;
  bool (*supported)();
  ScanFunction scan;
  ScanBitsFunction scanBits;
};

template <class... Isa>
struct IsaList {};

// Every implementation built for this architecture, fastest first; the
// portable one, which every CPU runs, last.
using BuiltIsas = IsaList<
#if CARDCHECK_X86_64
    isa::Avx512,  // with VBMI and VBMI2
    isa::Avx2,
    isa::Sse42,  // x86-64-v2
#endif
#if CARDCHECK_AARCH64
    isa::Neon,
#endif
    isa::Portable>;

namespace detail {

template <IsaImplementation... Isa>
constexpr auto implementationsOf(IsaList<Isa...> /*isas*/) {
  return std::array<Implementation, sizeof...(Isa)>{
      Implementation{Isa::kName, Isa::supported, scanText<Isa>, scanBits<Isa>}...};
}

}  // namespace detail

inline constexpr auto kImplementations = detail::implementationsOf(BuiltIsas{});

// The implementation the program runs: the fastest this CPU supports, or,
// in a test build made with CARDCHECK_FORCE_IMPLEMENTATION, the one named.
inline const Implementation& bestImplementation() {
  static const Implementation& chosen = []() -> const Implementation& {
#ifdef CARDCHECK_FORCE_IMPLEMENTATION
    for (const auto& implementation : kImplementations) {
      if (std::string_view(implementation.name) == CARDCHECK_FORCE_IMPLEMENTATION) {
        return implementation;
      }
    }
#endif
    for (const auto& implementation : kImplementations) {
      if (implementation.supported()) return implementation;
    }
    return kImplementations[std::size(kImplementations) - 1];
  }();
  return chosen;
}

}  // namespace cardcheck
