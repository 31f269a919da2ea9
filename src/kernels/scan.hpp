// The scanning loop and the algorithms it runs, written once and compiled
// for each instruction set from what its file here supplies, and the one
// list of instruction sets that the program, the tests, the benchmarks and
// the fuzzers all take theirs from. Uses card.hpp, verdicts.hpp and the
// instruction set files beside it.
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

// What the scanning loop leaves: the first byte it did not use, the end of
// the verdicts it wrote as text (if it wrote text), and how many of the
// lines it was allowed it left.
struct ScanOutcome {
  const unsigned char* next;
  char* text;
  std::uint32_t left;
};

// What a scan that keeps its verdicts as bits leaves: the first byte it did
// not use and the lines it decided.
struct ScanBitsResult {
  const unsigned char* next;
  std::uint32_t decided;
};

// The longest range one scan may be given: the loop keeps the offsets of
// the LFs it finds from where it stands in 32 bits, and a line without an
// LF can make them as long as the range. Every caller's range is bounded by
// a buffer or a chunk, each checked against this.
inline constexpr std::size_t kMaxScanBytes = std::size_t{1} << 30;

// The room the driver keeps for a scan: the verdicts of a group of lines.
inline constexpr std::size_t kMinOutputBuffer = isa::kGroupLines * kMaxVerdictLength;

// What an instruction set's type (its file here) supplies to the algorithms
// below: kName, and supported(): whether this CPU and system run it;
// kCountsBits: whether it is built for an instruction that counts a word's
// set bits (POPCNT, NEON's CNT); byteMask64<kByte>(p): bit i set when p[i]
// is kByte, for 64 bytes; passes(base, starts): bit i set when the line at
// base + starts[i] (of kGroupLines, 20 readable bytes each) totals a
// multiple of ten, exact whatever its bytes; compiled<Generic>(args...): Generic::run<Isa>(args...)
// compiled for the instruction set, so that all of it inlines into the one
// entry point.
template <class Isa>
concept IsaImplementation = requires(const unsigned char* p, const std::uint32_t* starts) {
  { Isa::kName } -> std::convertible_to<const char*>;
  { Isa::supported() } -> std::same_as<bool>;
  { Isa::kCountsBits } -> std::convertible_to<bool>;
  { Isa::template byteMask64<'\n'>(p) } -> std::same_as<std::uint64_t>;
  { Isa::passes(p, starts) } -> std::same_as<unsigned>;
};

// Where an implementation does an algorithm its own way, each measured
// faster (AVX-512, which says by how much): lfOffsets(p, base, offsets), the
// LFs of the 64 bytes at p as offsets from p - base stored from offsets[0]
// on (up to 64, any past the count), returning how many; block<kEnd>(block),
// -1 when its ends are not in place and otherwise its pass mask, in place of
// endsInPlace and blockPasses below; group(base, firstStart, lfs), in place
// of groupPasses.
template <class Isa>
concept HasLfOffsets = requires(const unsigned char* p, std::uint32_t* offsets) {
  { Isa::lfOffsets(p, std::uint32_t{0}, offsets) } -> std::same_as<std::size_t>;
};
template <class Isa>
concept HasBlock = requires(const unsigned char* p) {
  { Isa::template block<layout::LineEnd::kLf>(p) } -> std::same_as<int>;
  { Isa::template block<layout::LineEnd::kCrLf>(p) } -> std::same_as<int>;
};
template <class Isa>
concept HasGroup = requires(const unsigned char* p, const std::uint32_t* lfs) {
  { Isa::group(p, std::uint32_t{0}, lfs) } -> std::same_as<unsigned>;
};

namespace detail {

using isa::kGroupLines;

// How many LFs the loop looks for before it evaluates their lines: four
// groups, so that the loops over a round's groups and over their verdicts
// run the same number of times every round, and only the one that finds
// the LFs ends at a varying count.
inline constexpr std::size_t kLfGroup = 4 * kGroupLines;

// Where a round keeps the offsets of the LFs it found (at most kLfGroup +
// 63): the thread's own, not the loop's frame, which must stay within the
// 1 KiB a small thread stack allows every function (in the frame, the AVX2
// loop took 1,120 bytes, 1,312 with Windows' ABI).
alignas(64) inline thread_local std::array<std::uint32_t, kLfGroup + 64> lfScratch;

// How far ahead of the bytes being evaluated the loop asks for the bytes it
// will need. The hardware's prefetchers stop at page boundaries, so each new
// page of a batch in memory began with misses all the way to memory: asking
// a page ahead took a pinned 200 MB run from 1.01x to 0.93x of `wc -l`.
inline constexpr std::size_t kPrefetchDistance = 4096;
inline constexpr std::size_t kCacheLine = 64;

// Asks for the cache lines kPrefetchDistance past those of [p, p + kBytes),
// or for the end of the input when that is nearer. Only a hint: nothing is
// read, and an address in a page not mapped yet is ignored. The lines are
// spelled out: at -O2 the loop over them stayed a loop, 2.2 of the 13.3
// million instructions of a 1M-line uniform batch (callgrind); spelled out
// that batch takes 11.8 million at -O2 as at -O3.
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

// The set bits of mask. With the instruction where the implementation is
// built for one (Isa::kCountsBits); otherwise in the word itself, where
// GCC's builtin calls libgcc's __popcountdi2, a call per 64 bytes.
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

// The offsets of the LFs among the 64 bytes at p + base, stored from
// offsets[0] on (at most 64, any past the count); returns how many.
// kFarFromEnd: the bytes a page ahead are there to ask for, with no clamp
// to the end. kStored offsets are stored every time, whether they are there
// or not, and only more than that branches (see ScanPolicy::kLongLine).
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
    const auto lowest = [&mask] {
      return mask != 0 ? static_cast<std::uint32_t>(__builtin_ctzll(mask)) : 0U;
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
// kLfGroup are found (at most kLfGroup + 63 are stored), kStored stored each
// time. Returns how many.
template <class Isa, std::size_t kStored>
[[gnu::always_inline]] inline std::size_t indexLfs(const unsigned char* p, const unsigned char* end,
                                                   std::uint32_t* offsets) {
  std::size_t count = 0;
  std::uint32_t base = 0;
  const auto size = static_cast<std::size_t>(end - p);
  // Up to a page and 64 bytes before the end, the prefetch needs no clamp:
  // some 3 million instructions fewer on the 1M-line mixed batch.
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

// A block: kGroupLines lines of 19 characters and the line end kEnd laid end
// to end, read as 64-byte chunks (the last one ending with the block), and
// in each chunk where its LFs must be and nothing else an LF, and where its
// CRs may be: with a CR LF end the CR that must be there; with an LF end a
// CR as the 19th character, which shortens its line below what the
// checksum reads.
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
      for (std::size_t line = 0; line < kGroupLines; ++line) {
        const std::size_t place = line * kLength + offset;
        if (place >= at(chunk) && place < at(chunk) + 64) {
          bits[chunk] |= std::uint64_t{1} << (place - at(chunk));
        }
      }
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
    std::uint64_t crs = 0;
#pragma GCC unroll 8
    for (std::size_t chunk = 0; chunk < E::kChunks; ++chunk) {
      const unsigned char* at = block + E::at(chunk);
      misplaced |= Isa::template byteMask64<'\n'>(at) ^ E::kLfs[chunk];
      const std::uint64_t found = Isa::template byteMask64<'\r'>(at) & E::kCrPlaces[chunk];
      if constexpr (E::kCrLf) {
        misplaced |= found ^ E::kCrPlaces[chunk];
      } else {
        crs |= found;
      }
    }
    if (misplaced != 0) return -1;
    unsigned mask = Isa::passes(block, E::kStarts.data());
    if (crs != 0) [[unlikely]] {
      for (std::size_t line = 0; line < kGroupLines; ++line) {
        if (block[E::kStarts[line] + kReadWidth - 1] == '\r') mask &= ~(1U << line);
      }
    }
    return static_cast<int>(mask);
  }
}

// A run of up to runBlocks blocks of lines ending in kEnd from p, each
// block's pass mask into masks: how many have their ends in place in a row.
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

// The verdicts of the group's lines ending at base + lfs[i], the first
// starting at base + firstStart, each with 20 readable bytes: every line
// evaluated, and the length and CR rule applied after, sparing the
// branches that mixed batches would mispredict.
template <class Isa>
[[gnu::always_inline]] inline unsigned groupPasses(const unsigned char* base,
                                                   std::uint32_t firstStart,
                                                   const std::uint32_t* lfs) {
  if constexpr (HasGroup<Isa>) {
    return Isa::group(base, firstStart, lfs);
  } else {
    std::uint32_t starts[kGroupLines];
    unsigned longLines = 0;
    // longEnough without its branches, which lengths that change at random
    // mispredict: the 19th character is read whatever the length.
#pragma GCC unroll 16
    for (std::size_t line = 0; line < kGroupLines; ++line) {
      starts[line] = line == 0 ? firstStart : lfs[line - 1] + 1;
      const std::uint32_t length = lfs[line] - starts[line];
      const bool crAs19th = base[starts[line] + kReadWidth - 1] == '\r';
      longLines |= static_cast<unsigned>((length > kReadWidth) | ((length == kReadWidth) & !crAs19th))
                   << line;
    }
    return Isa::passes(base, starts) & longLines;
  }
}

// Whole groups of the `found` lines of any shape from p, their LFs at
// p + lfOffsets[i]: each group's pass mask into groupMasks; returns how many
// groups. They read 20 bytes from each start: the group's last start having
// them means all do.
template <class Isa>
[[gnu::always_inline]] inline std::size_t decideGroups(const unsigned char* p,
                                                       const unsigned char* end,
                                                       const std::uint32_t* lfOffsets,
                                                       std::size_t found, unsigned* groupMasks) {
  std::uint32_t start = 0;  // of the group, from p
  std::size_t groups = 0;
  for (std::size_t line = 0; line + kGroupLines <= found && line < kLfGroup;
       line += kGroupLines, ++groups) {
    if (static_cast<std::size_t>(end - p) - (lfOffsets[line + kGroupLines - 2] + 1) <= kReadWidth) {
      break;
    }
    groupMasks[groups] = groupPasses<Isa>(p, start, lfOffsets + line);
    start = lfOffsets[line + kGroupLines - 1] + 1;
  }
  return groups;
}

// What the scanning loop decides from what it has met so far, apart from
// the lines themselves: when blocks are tried again after one had its ends
// out of place, and how many LF offsets the index stores every time. Each
// rule carries its measurement; the loop only asks.
class ScanPolicy {
 public:
  // How many blocks a run decides before their verdicts are written. Were
  // each block written at once, where the next one's verdicts go would
  // hang on this block's whole evaluation, and the loads of the blocks
  // after it waited on those stores: measured 1.5x slower.
  static constexpr std::size_t kRunBlocks = 16;
  // After a block is refused, this many lines go as lines of any shape
  // before blocks are tried again, twice as many after each refusal in a
  // row, up to kMostLinesAfterRefusal: on a batch that is never uniform a
  // block would be refused nearly every time, and a uniform run that begins
  // still reaches one soon.
  static constexpr std::size_t kFirstWait = 2 * kGroupLines;
  static constexpr std::size_t kMostLinesAfterRefusal = 2048;

  // Lines of any shape of this many bytes or more on average, with their
  // LFs, leave at most two LFs in most 64 bytes: there the LF index stores
  // two offsets every time and branches past two, a branch such lines
  // never take; shorter ones store four, and branch only past four, which
  // takes lines of 12 bytes on average. Four every time cost trailing fields
  // 10% more time with AVX2, pinned on the Zen 5, and two cost the batch of
  // random shapes (lengths that change at random, a branch on two LFs or
  // three mispredicted every few steps, each waiting on the load that
  // decided it) 31% more.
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
// groups of lines of any shape, the last few one by one. Compiled into each implementation's one entry point
// (Isa::compiled, called by scanned) so that its primitives inline.
struct ScanLoop {
  // Where the verdicts go: as text from `text`, or where that is null a bit
  // a line (VerdictBitWriter). One loop for both, the choice taken at each
  // write, a branch that never changes in a scan: a loop compiled for each
  // took twice the code (37 KB more of the stripped release binary with
  // GCC 12, 45 KB with GCC 14), and the text written from the bits
  // afterwards 1.06-1.10x the time, pinned on the Zen 5 (uniform 1.09x,
  // random shapes 1.06x).
  struct Verdicts {
    char* text;
    VerdictBitWriter bits;
    void group(unsigned mask, std::size_t lines) {
      if (text != nullptr) {
        text = putGroupVerdicts(text, mask, lines);
      } else {
        bits.group(mask, lines);
      }
    }
    void one(bool passed) {
      if (text != nullptr) {
        text = putVerdict(text, passed);
      } else {
        bits.one(passed);
      }
    }
  };

  // A run of blocks of lines ending in kEnd from p, their verdicts written;
  // whether the run was as long as it could be.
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

  // Decides up to `allowed` lines from p into `out`.
  template <class Isa>
  [[gnu::always_inline]] static ScanOutcome run(const unsigned char* p, const unsigned char* end,
                                                Verdicts out, std::uint32_t allowed) {
    const std::uint32_t left = decide<Isa>(p, end, out, allowed);
    if (out.text == nullptr) out.bits.finish();
    return {p, out.text, left};
  }

  // Decides up to `allowed` lines from p into `out`, moving p past them;
  // returns how many of the allowed were left.
  template <class Isa>
  [[gnu::always_inline]] static std::uint32_t decide(const unsigned char*& p,
                                                     const unsigned char* end, Verdicts& out,
                                                     std::uint32_t allowed) {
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
        // The first line's end says which block to try: an LF right after
        // its 19 characters, or a CR and an LF. A line of any other length
        // tries none, and costs the batches that are never uniform no
        // refusal.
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
      // Lines of any shape. Their LFs are found first, up to kLfGroup at a
      // time, from a bitmap of 64 bytes per step: so finding a line's end
      // never waits on the evaluation of the line before, and lines overlap
      // in the pipeline instead of running one after another.
      std::uint32_t* lfOffsets = lfScratch.data();
      // Packed offsets store whatever the count; bit scans store as many as
      // the last round's lines say.
      std::size_t found = 0;
      if (HasLfOffsets<Isa> || !policy.longLines()) {
        found = indexLfs<Isa, 4>(p, end, lfOffsets);
      } else {
        found = indexLfs<Isa, 2>(p, end, lfOffsets);
      }
      if (found == 0) break;
      found = std::min<std::size_t>(found, left);
      // Whole groups of lines of any shape, their verdicts written in one
      // loop per round: one loop end to mispredict per round.
      unsigned groupMasks[kLfGroup / kGroupLines];
      const std::size_t groups = decideGroups<Isa>(p, end, lfOffsets, found, groupMasks);
      for (std::size_t group = 0; group < groups; ++group) {
        out.group(groupMasks[group], kGroupLines);
      }
      std::size_t line = groups * kGroupLines;
      std::uint32_t start = line == 0 ? 0 : lfOffsets[line - 1] + 1;  // of the next line, from p
      // The lines after the last whole group wait for the next round, where
      // they begin a group, unless there is none: the table path one by one
      // cost more than finding their LFs again (mixed batch: 0.4 million
      // instructions and 13k simulated mispredictions fewer in 1M lines).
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
    return left;
  }
};

// The implementation's one entry point, the scanning loop compiled for it.
template <class Isa>
ScanOutcome scanned(const unsigned char* p, const unsigned char* end, ScanLoop::Verdicts out,
                    std::uint32_t allowed) {
  return Isa::template compiled<ScanLoop, const unsigned char*, const unsigned char*,
                                ScanLoop::Verdicts, std::uint32_t>(p, end, out, allowed);
}

// The two scans of an Implementation, each the one entry point with its
// sink: the verdicts as text, and as bits.
template <class Isa>
ScanResult scanText(const unsigned char* p, const unsigned char* end, char* out, const char* outEnd,
                    std::uint32_t remaining) {
  // Lines whose verdicts surely fit: the stop does not depend on the
  // implementation or on which verdicts were written.
  const auto allowed = static_cast<std::uint32_t>(
      std::min<std::size_t>(remaining, static_cast<std::size_t>(outEnd - out) / kMaxVerdictLength));
  const ScanOutcome outcome =
      scanned<Isa>(p, end, ScanLoop::Verdicts{out, VerdictBitWriter(nullptr, 0)}, allowed);
  return {outcome.next, outcome.text, remaining - (allowed - outcome.left)};
}

template <class Isa>
ScanBitsResult scanBits(const unsigned char* p, const unsigned char* end, std::uint64_t* words,
                        std::size_t first, std::uint32_t lines) {
  const ScanOutcome outcome =
      scanned<Isa>(p, end, ScanLoop::Verdicts{nullptr, VerdictBitWriter(words, first)}, lines);
  return {outcome.next, lines - outcome.left};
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

// One implementation: its name, whether this CPU can run it, and the scans
// the program calls (its verdicts as text, and kept as bits by the
// threads: both the one loop compiled for it). Tests and benchmarks reach
// its parts through the same instruction set types (BuiltIsas), compiled
// where they are used.
struct Implementation {
  const char* name;
  bool (*supported)();
  ScanFunction scan;
  ScanBitsFunction scanBits;
};

// Instruction set types, as a list.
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
