// The scanning loop, written once and compiled for each instruction set
// from the primitives its isa/ file supplies, and the one list of
// implementations that the program, the tests, the benchmarks and the
// fuzzers all take theirs from. Uses card.hpp, verdicts.hpp and isa/.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "card.hpp"
#include "isa/avx2.hpp"
#include "isa/avx512.hpp"
#include "isa/neon.hpp"
#include "isa/portable.hpp"
#include "isa/sse2.hpp"
#include "isa/target.hpp"
#include "verdicts.hpp"

namespace cardcheck {

// What a scan leaves: the first byte it did not use, the end of the
// verdicts it wrote, and the card lines still to come.
struct ScanResult {
  const unsigned char* next;
  char* out;
  std::uint32_t remaining;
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
// a buffer, a mapped window or a chunk, each checked against this.
inline constexpr std::size_t kMaxScanBytes = std::size_t{1} << 30;

// The room the driver keeps for a scan: the verdicts of the largest block
// of lines any implementation decides at once.
inline constexpr std::size_t kMinOutputBuffer = 64;

// What an instruction set's implementation (isa/) supplies: primitives,
// from which the composites below (the block check, the exact block, lines
// of any shape, the LF index and the scanning loop) are compiled once for
// each. A block is kBlockLines lines of 19 characters and the line end kEnd
// laid end to end; its pass mask has bit i set when line i passes.
//
// Every one has:
// - kName, and supported(): whether this CPU and system run it;
// - kBlockLines: the lines of a block, 4 or 8;
// - blockTotals<kEnd>(block, totals, failures) and passMask(totals): the
//   block's line totals, taken as if every byte were in its range (a digit
//   at each digit place, no LF at a separator, the line end where the
//   block has it), with the bytes that are not marked in `failures`
//   (Failures{} marks none, failed() tells), and the pass mask of those
//   totals;
// - exactLines<kEnd>(block, nonDigits): the block read exactly: -1 when a
//   line does not end where the block has it (a CR or an LF missing there,
//   or an LF anywhere else), nonDigits then left empty; otherwise the pass
//   mask of its lines of digits, and in nonDigits those with other bytes
//   at digit places (the exact tables decide them);
// - digitsPass(line, failures): for a line of any shape with 20 readable
//   bytes, whether its digits total a multiple of ten, the bytes at its
//   digit places that are no digits marked in `failures`; or, where the
//   lines of a group are evaluated together, digitLines(base, starts,
//   care, nonDigits): the pass mask of the kBlockLines lines at
//   base + starts[i] of `care` whose digit places hold digits, and in
//   nonDigits the others of `care` (bits outside `care` may be anything);
// - kBlockCheckFirst: whether runs of blocks take the block check (and the
//   exact block only for a block it refuses) or the exact block directly:
//   the one that measured faster;
// - lfMask64(p): bit i set when p[i] is an LF, for 64 bytes;
// - compiled<Generic>(args...): Generic::run<Isa>(args...) compiled for the
//   instruction set, so that the primitives inline into the composites,
//   and never inline itself: the composites' entry points, and the exact
//   block apart from the loop (exactBlockApart).
template <class Isa>
concept IsaPrimitives = requires(const unsigned char* p, typename Isa::Totals& totals) {
  { Isa::kName } -> std::convertible_to<const char*>;
  { Isa::supported() } -> std::same_as<bool>;
  { Isa::kBlockLines } -> std::convertible_to<std::size_t>;
  { Isa::kBlockCheckFirst } -> std::convertible_to<bool>;
  Isa::template blockTotals<layout::LineEnd::kLf>(p, totals,
                                                  std::declval<typename Isa::Failures&>());
  Isa::template blockTotals<layout::LineEnd::kCrLf>(p, totals,
                                                    std::declval<typename Isa::Failures&>());
  { Isa::passMask(totals) } -> std::same_as<unsigned>;
  { Isa::failed(std::declval<typename Isa::Failures&>()) } -> std::same_as<bool>;
  { Isa::lfMask64(p) } -> std::same_as<std::uint64_t>;
};

template <class Isa>
concept HasDigitLines = requires(const unsigned char* p, const std::uint32_t* starts) {
  { Isa::digitLines(p, starts, 0U, std::declval<unsigned&>()) } -> std::same_as<unsigned>;
};
template <class Isa>
concept HasDigitsPass = requires(const unsigned char* p, typename Isa::Failures& failures) {
  { Isa::digitsPass(p, failures) } -> std::same_as<bool>;
};

// What an implementation may supply in place of a composite, where it
// measured faster (each says by how much):
// - exactBlock<kEnd>(block): the exact block whole, every line evaluated
//   exactly whatever its bytes, in place of exactLines and the tables;
template <class Isa>
concept HasExactBlock = requires(const unsigned char* p) {
  { Isa::template exactBlock<layout::LineEnd::kLf>(p) } -> std::same_as<int>;
  { Isa::template exactBlock<layout::LineEnd::kCrLf>(p) } -> std::same_as<int>;
};
// - blocks<kEnd>(p, masks) with kBlocksAtOnce: that many blocks at once,
//   false when it refuses them (a byte out of its range), otherwise each
//   block's pass mask;
template <class Isa>
concept HasBlocksAtOnce = requires(const unsigned char* p, unsigned* masks) {
  { Isa::kBlocksAtOnce } -> std::convertible_to<std::size_t>;
  { Isa::template blocks<layout::LineEnd::kLf>(p, masks) } -> std::same_as<bool>;
  { Isa::template blocks<layout::LineEnd::kCrLf>(p, masks) } -> std::same_as<bool>;
};
// - groupEndingAt<kExact>(base, firstStart, lfs): a group of lines of any
//   shape ending at known LFs (the loop's own takes anyShapeLines), with
//   kExact every line evaluated exactly, none left to the table path;
template <class Isa>
concept HasGroups = requires(const unsigned char* p, std::uint32_t at, const std::uint32_t* lfs) {
  { Isa::template groupEndingAt<false>(p, at, lfs) } -> std::same_as<isa::GroupVerdicts>;
  { Isa::template groupEndingAt<true>(p, at, lfs) } -> std::same_as<isa::GroupVerdicts>;
};
// - lowestBit(mask): the lowest set bit's index, any value for 0.
template <class Isa>
concept HasLowestBit = requires(std::uint64_t mask) {
  { Isa::lowestBit(mask) } -> std::same_as<std::uint32_t>;
};

template <class Isa>
concept HasExactLines = requires(const unsigned char* p, unsigned& lines) {
  { Isa::template exactLines<layout::LineEnd::kLf>(p, lines) } -> std::same_as<int>;
  { Isa::template exactLines<layout::LineEnd::kCrLf>(p, lines) } -> std::same_as<int>;
};

// An implementation: the primitives, the exact block's or the exact block
// whole, and lines of any shape one by one or a group at once.
template <class Isa>
concept HasExactForm = HasExactLines<Isa> || HasExactBlock<Isa>;
template <class Isa>
concept HasAnyShapeForm = HasDigitsPass<Isa> || HasDigitLines<Isa>;
template <class Isa>
concept IsaImplementation = IsaPrimitives<Isa> && HasExactForm<Isa> && HasAnyShapeForm<Isa>;

namespace detail {

// How many LFs the loop looks for before it evaluates their lines.
inline constexpr std::size_t kLfGroup = 32;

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

template <class Isa>
[[gnu::always_inline]] inline std::uint32_t lowestBit(std::uint64_t mask) {
  if constexpr (HasLowestBit<Isa>) {
    return Isa::lowestBit(mask);
  } else {
    return mask != 0 ? static_cast<std::uint32_t>(__builtin_ctzll(mask)) : 0;
  }
}

// Stores base + the offsets of the lowest set bits kFrom..kTo-1 of mask
// at offsets[kFrom..kTo-1], each of them whether there is such a bit or not;
// returns mask without them.
template <class Isa, std::size_t kFrom, std::size_t kTo>
[[gnu::always_inline]] inline std::uint64_t storeLowest(std::uint64_t mask, std::uint32_t base,
                                                        std::uint32_t* offsets) {
#pragma GCC unroll 4
  for (std::size_t i = kFrom; i < kTo; ++i) {
    offsets[i] = base + lowestBit<Isa>(mask);
    mask &= mask - 1;
  }
  return mask;
}

// The offsets of the LFs among the 64 bytes at p + base, stored from
// offsets[0] on (at most 64); returns how many. kFarFromEnd: the bytes a
// page ahead are there to ask for, with no clamp to the end.
template <class Isa, bool kFarFromEnd>
[[gnu::always_inline]] inline std::size_t indexLfChunk(const unsigned char* p,
                                                       const unsigned char* end, std::uint32_t base,
                                                       std::uint32_t* offsets) {
  if constexpr (kFarFromEnd) {
    __builtin_prefetch(p + base + kPrefetchDistance);
  } else {
    prefetchAhead<64>(p + base, end);
  }
  std::uint64_t mask = Isa::lfMask64(p + base);
  const auto bits = static_cast<std::size_t>(__builtin_popcountll(mask));
  // Two are stored whether they are there or not, two more when there are
  // more, the rest one by one; stores past `bits` are overwritten or never
  // read. Lines of 33 bytes and more (cards with trailing fields) have at
  // most two LFs in 64 bytes, lines of 20 three or four, so neither ends a
  // loop at a varying count. Storing four every time took 51.1 million
  // instructions on a 1M-line batch with trailing fields and 59.8 on the
  // mixed batch, against 40.1 and 48.6 with the clamp below (callgrind);
  // cachegrind's simulated mispredictions rose 15% on the mixed batch and
  // stayed the same on the others and on 20-byte lines with every ninth
  // line short.
  mask = storeLowest<Isa, 0, 2>(mask, base, offsets);
  if (bits > 2) {
    mask = storeLowest<Isa, 2, 4>(mask, base, offsets);
    for (std::size_t i = 4; i < bits; ++i) {
      offsets[i] = base + lowestBit<Isa>(mask);
      mask &= mask - 1;
    }
  }
  return bits;
}

// Offsets from p of the LFs in [p, end), 64 bytes at a time until at least
// kLfGroup are found (at most kLfGroup + 63 are stored). Returns how many.
template <class Isa>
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
    count += indexLfChunk<Isa, true>(p, end, base, offsets + count);
  }
  for (; count < kLfGroup && size - base >= 64; base += 64) {
    count += indexLfChunk<Isa, false>(p, end, base, offsets + count);
  }
  for (; count < kLfGroup && base < size; ++base) {
    if (p[base] == '\n') offsets[count++] = base;
  }
  return count;
}

// The exact block: the implementation's own where it has one, otherwise
// exactLines, its lines of non-digits decided by the exact tables.
template <class Isa, layout::LineEnd kEnd>
[[gnu::always_inline]] inline int exactBlock(const unsigned char* block) {
  if constexpr (HasExactBlock<Isa>) {
    return Isa::template exactBlock<kEnd>(block);
  } else {
    // A block refused (-1) has no lines for the tables, which then leave
    // its -1 as it is: no test of its own, which took an instruction more
    // per block.
    unsigned nonDigits = 0;
    const int mask = Isa::template exactLines<kEnd>(block, nonDigits);
    return static_cast<int>(isa::withTablePath<isa::Block<kEnd, Isa::kBlockLines>>(
        block, static_cast<unsigned>(mask), nonDigits));
  }
}

template <layout::LineEnd kEnd>
struct ExactBlockOf {
  template <class Isa>
  [[gnu::always_inline]] static int run(const unsigned char* block) {
    return exactBlock<Isa, kEnd>(block);
  }
};

// The exact block out of line: where the block check refused a block, so
// that the loop over blocks that pass stays as short as it is; and where
// the tables may be needed, so that the loop keeps its registers (inline,
// the SSE2 code built for x86-64-v2 took 4.8% more instructions on 1M
// uniform lines, callgrind).
template <class Isa, layout::LineEnd kEnd>
[[gnu::always_inline]] inline int exactBlockApart(const unsigned char* block) {
  return Isa::template compiled<ExactBlockOf<kEnd>>(block);
}

// The block check: the totals taken fast, and the exact block for a block
// with a byte out of its range.
template <class Isa, layout::LineEnd kEnd>
[[gnu::always_inline]] inline int checkedBlock(const unsigned char* block) {
  // By reference: the generic code is not built for the instruction set,
  // and passes no vector by value.
  typename Isa::Totals totals;
  typename Isa::Failures failures{};
  Isa::template blockTotals<kEnd>(block, totals, failures);
  if (Isa::failed(failures)) return exactBlockApart<Isa, kEnd>(block);
  return static_cast<int>(Isa::passMask(totals));
}

// The verdicts of kBlockLines lines of any shape at base + starts[i], each
// with 20 readable bytes, exact for the lines of `care`: those with other
// bytes than digits at digit places are decided by the exact tables.
template <class Isa>
[[gnu::always_inline]] inline unsigned anyShapeLines(const unsigned char* base,
                                                     const std::uint32_t* starts, unsigned care) {
  unsigned mask = 0;
  if constexpr (HasDigitLines<Isa>) {
    unsigned nonDigits = 0;
    mask = Isa::digitLines(base, starts, care, nonDigits);
    for (unsigned others = nonDigits & care; others != 0; others &= others - 1) {
      const auto line = static_cast<unsigned>(__builtin_ctz(others));
      mask |= static_cast<unsigned>(cardPasses(base + starts[line])) << line;
    }
  } else {
    // Line by line, each decided at once: collecting the lines of
    // non-digits for the tables first took 5% more instructions on the
    // batch with trailing fields (portable on AArch64, under qemu).
    for (unsigned line = 0; line < Isa::kBlockLines; ++line) {
      if ((care >> line & 1U) == 0) continue;
      const unsigned char* text = base + starts[line];
      typename Isa::Failures failures{};
      const bool digitsPass = Isa::digitsPass(text, failures);
      const bool passed = Isa::failed(failures) ? cardPasses(text) : digitsPass;
      mask |= static_cast<unsigned>(passed) << line;
    }
  }
  return mask;
}

// The verdicts of the Isa::kBlockLines lines ending at base + lfs[i], the
// first starting at base + firstStart, each with 20 readable bytes: every
// line evaluated and its length applied after, sparing the branches that
// mixed batches would mispredict. An implementation may leave lines to the
// table path (GroupVerdicts::table), decided by the caller, and may have a
// kExact form that evaluates every line exactly whatever its bytes.
template <class Isa, bool kExact>
[[gnu::always_inline]] inline isa::GroupVerdicts groupEndingAt(const unsigned char* base,
                                                               std::uint32_t firstStart,
                                                               const std::uint32_t* lfs) {
  if constexpr (HasGroups<Isa>) {
    return Isa::template groupEndingAt<kExact>(base, firstStart, lfs);
  } else {
    std::uint32_t starts[Isa::kBlockLines];
    unsigned longLines = 0;
    for (std::size_t i = 0; i < Isa::kBlockLines; ++i) {
      starts[i] = i == 0 ? firstStart : lfs[i - 1] + 1;
      longLines |= static_cast<unsigned>(longEnough(base + starts[i], lfs[i] - starts[i])) << i;
    }
    return {anyShapeLines<Isa>(base, starts, longLines) & longLines, 0};
  }
}

// The most lines of any shape a round decides in groups.
inline constexpr std::size_t kMostGroupedLines = 64;

// Whole groups of the `found` lines of any shape from p, their LFs at
// p + lfOffsets[i], up to kMostGroupedLines lines: each group's pass mask
// into groupMasks, the lines left to the table path into tableLines (bit i
// for line i); returns how many groups. They read 20 bytes from each
// start: the group's last start having them means all do.
template <class Isa, bool kExact>
[[gnu::always_inline]] inline std::size_t decideGroups(const unsigned char* p,
                                                       const unsigned char* end,
                                                       const std::uint32_t* lfOffsets,
                                                       std::size_t found, unsigned* groupMasks,
                                                       std::uint64_t& tableLines) {
  constexpr std::size_t kLines = Isa::kBlockLines;
  std::uint32_t start = 0;  // of the group, from p
  std::size_t groups = 0;
  for (std::size_t line = 0; line + kLines <= found && line < kMostGroupedLines;
       line += kLines, ++groups) {
    if (static_cast<std::size_t>(end - p) - (lfOffsets[line + kLines - 2] + 1) <= kReadWidth) {
      break;
    }
    const isa::GroupVerdicts group = groupEndingAt<Isa, kExact>(p, start, lfOffsets + line);
    groupMasks[groups] = group.mask;
    tableLines |= std::uint64_t{group.table} << line;
    start = lfOffsets[line + kLines - 1] + 1;
  }
  return groups;
}

// What the scanning loop decides from what it has met so far, apart from
// the lines themselves: when blocks are tried again after the block check
// refused one, and when groups of lines of any shape are evaluated exactly.
// Each rule carries its measurement; the loop only asks. For blocks of
// kBlockLines lines.
template <std::size_t kBlockLines>
class ScanPolicy {
 public:
  // How many blocks a run decides before their verdicts are written. Were
  // each block written at once, where the next one's verdicts go would
  // hang on this block's whole evaluation, and the loads of the blocks
  // after it waited on those stores: measured 1.5x slower.
  static constexpr std::size_t kRunBlocks = 32;
  // After the block check refuses a block, this many lines go as lines of
  // any shape before it is tried again, twice as many after each refusal in
  // a row, up to kMostLinesAfterRefusal: on a batch that is never uniform
  // it would fail nearly every time, and a uniform run that begins still
  // reaches it soon.
  static constexpr std::size_t kBlocksAfterRefusal = 4;  // in blocks
  static constexpr std::size_t kMostLinesAfterRefusal = 2048;
  // After a round that left lines to the table path, this many rounds
  // evaluate every line exactly, where the implementation can: batches
  // that have lines with non-digits tend to have them throughout, and
  // whether a group holds one is a coin toss (one in three, in the mixed
  // batch) a branch would lose. A batch of digits alone never pays for it
  // (trailing fields: 12% more time).
  static constexpr std::size_t kExactRounds = 8;

  // Whether blocks are tried at the next line start that could begin one.
  constexpr bool blocksDue() const { return linesBeforeBlocks_ == 0; }

  // A run of blocks decided some lines: the refusals before were no run.
  constexpr void blocksDecided() { nextWait_ = kFirstWait; }
  // The block check refused a block before the run's end.
  constexpr void blockRefused() {
    linesBeforeBlocks_ = nextWait_;
    nextWait_ = std::min(2 * nextWait_, kMostLinesAfterRefusal);
  }

  // Whether the next round of lines of any shape is evaluated exactly.
  constexpr bool exactDue() const { return exactRoundsLeft_ != 0; }

  // A round was evaluated exactly, because exactDue() said so.
  constexpr void exactRoundTaken() { --exactRoundsLeft_; }
  // A round not evaluated exactly left lines to the table path.
  constexpr void tableLinesMet() { exactRoundsLeft_ = kExactRounds; }
  // A round decided `lines` lines of any shape.
  constexpr void linesDecided(std::size_t lines) {
    linesBeforeBlocks_ = linesBeforeBlocks_ > lines ? linesBeforeBlocks_ - lines : 0;
  }

 private:
  static constexpr std::size_t kFirstWait = kBlocksAfterRefusal * kBlockLines;
  std::size_t nextWait_ = kFirstWait;  // lines the next refusal waits
  std::size_t linesBeforeBlocks_ = 0;  // lines of any shape before blocks are tried again
  std::size_t exactRoundsLeft_ = 0;
};

// A run of up to runBlocks blocks of lines ending in kEnd from p, each
// block's pass mask into masks: how many the block check accepts in a row.
template <class Isa, layout::LineEnd kEnd>
[[gnu::always_inline]] inline std::size_t decideBlocks(const unsigned char* p,
                                                       const unsigned char* end,
                                                       std::size_t runBlocks, unsigned* masks) {
  constexpr std::size_t kBlockBytes = Isa::kBlockLines * layout::lineLength(kEnd);
  std::size_t decided = 0;
  // Several blocks at once where the implementation can; from a group with
  // a byte out of its range, one at a time, so that the run stops at a
  // block whose lines do not lie where it has them exactly, and evaluated
  // exactly whatever their bytes: batches with non-digits tend to have them
  // throughout, one block in two in a batch with one line in ten.
  if constexpr (HasBlocksAtOnce<Isa>) {
    constexpr std::size_t kAtOnce = Isa::kBlocksAtOnce;
    static_assert(ScanPolicy<Isa::kBlockLines>::kRunBlocks % kAtOnce == 0);
    for (; decided + kAtOnce <= runBlocks; decided += kAtOnce) {
      prefetchAhead<kAtOnce * kBlockBytes>(p + decided * kBlockBytes, end);
      if (!Isa::template blocks<kEnd>(p + decided * kBlockBytes, masks + decided)) break;
    }
  }
  for (; decided < runBlocks; ++decided) {
    prefetchAhead<kBlockBytes>(p + decided * kBlockBytes, end);
    // The fast check hands a block it refuses to the exact form itself;
    // each implementation says which pays (Isa::kBlockCheckFirst).
    const unsigned char* const block = p + decided * kBlockBytes;
    int mask = 0;
    if constexpr (Isa::kBlockCheckFirst) {
      mask = checkedBlock<Isa, kEnd>(block);
    } else if constexpr (HasExactBlock<Isa>) {
      mask = exactBlock<Isa, kEnd>(block);
    } else {
      mask = exactBlockApart<Isa, kEnd>(block);
    }
    if (mask < 0) break;
    masks[decided] = static_cast<unsigned>(mask);
  }
  return decided;
}

// The scanning loop: blocks of lines of 19 characters while the block check
// accepts them, other lines in groups of lines of any shape, the last few
// one by one. Compiled into each implementation's entry point
// (Isa::compiled) so that its primitives inline.
struct ScanLoop {
  // A run of blocks of lines ending in kEnd from p, their verdicts written;
  // whether the run was as long as it could be.
  template <class Isa, layout::LineEnd kEnd, class Sink>
  [[gnu::always_inline]] static bool blockRun(const unsigned char*& p, const unsigned char* end,
                                              Sink& out, std::uint32_t& left) {
    constexpr std::size_t kLines = Isa::kBlockLines;
    constexpr std::size_t kBlockBytes = kLines * layout::lineLength(kEnd);
    const std::size_t runBlocks = std::min({ScanPolicy<kLines>::kRunBlocks, left / kLines,
                                            static_cast<std::size_t>(end - p) / kBlockBytes});
    unsigned masks[ScanPolicy<kLines>::kRunBlocks];
    const std::size_t decided = decideBlocks<Isa, kEnd>(p, end, runBlocks, masks);
    for (std::size_t block = 0; block < decided; ++block) out.group(masks[block], kLines);
    p += decided * kBlockBytes;
    left -= static_cast<std::uint32_t>(decided * kLines);
    return decided == runBlocks;
  }

  // Where the verdicts go: as text (VerdictText), or a bit a line
  // (VerdictBitWriter); both take group(mask, lines) and one(passed).
  struct VerdictText {
    char* out;
    void group(unsigned mask, std::size_t lines) { out = putGroupVerdicts(out, mask, lines); }
    void one(bool passed) { out = putVerdict(out, passed); }
  };

  template <class Isa>
  [[gnu::always_inline]] static ScanResult run(const unsigned char* p, const unsigned char* end,
                                               char* out, const char* outEnd,
                                               std::uint32_t remaining) {
    // Lines whose verdicts surely fit: the stop does not depend on the
    // implementation or on which verdicts were written.
    const auto allowed = static_cast<std::uint32_t>(std::min<std::size_t>(
        remaining, static_cast<std::size_t>(outEnd - out) / kMaxVerdictLength));
    VerdictText text{};
    text.out = out;
    const std::uint32_t left = decide<Isa>(p, end, text, allowed);
    return {p, text.out, remaining - (allowed - left)};
  }

  // Decides up to `allowed` lines from p into `out`, moving p past them;
  // returns how many of the allowed were left.
  template <class Isa, class Sink>
  [[gnu::always_inline]] static std::uint32_t decide(const unsigned char*& p,
                                                     const unsigned char* end, Sink& out,
                                                     std::uint32_t allowed) {
    using layout::LineEnd;
    constexpr std::size_t kLines = Isa::kBlockLines;
    constexpr std::size_t kLfBlockBytes = kLines * layout::lineLength(LineEnd::kLf);
    constexpr std::size_t kCrLfBlockBytes = kLines * layout::lineLength(LineEnd::kCrLf);
    static_assert(kLines * kMaxVerdictLength <= kMinOutputBuffer);
    static_assert(kLines % 4 == 0, "verdicts are written four lines at a time");
    ScanPolicy<kLines> policy;
    std::uint32_t left = allowed;
    constexpr bool kExactGroups = HasGroups<Isa>;
    while (left != 0) {
      if (policy.blocksDue() && left >= kLines &&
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
      std::uint32_t lfOffsets[kLfGroup + 64];
      std::size_t found = indexLfs<Isa>(p, end, lfOffsets);
      if (found == 0) break;
      found = std::min<std::size_t>(found, left);
      // Whole groups of lines of any shape. Their verdicts are written once
      // the lines left to the table path are decided, all of the round's in
      // one loop: one loop end to mispredict per round instead of one per
      // group with such a line. On 1M-line batches cachegrind's simulated
      // mispredictions went from 233k to 113k (mixed), 68k to 36k (trailing
      // fields), 195k to 39k (20-byte lines with every ninth one short), and
      // the mixed batch from 1.40x to 1.31x of `wc -l`, pinned.
      constexpr std::size_t kMostGroups = kMostGroupedLines / kLines;
      unsigned groupMasks[kMostGroups];
      std::uint64_t tableLines = 0;
      std::size_t groups = 0;
      if (kExactGroups && policy.exactDue()) {
        groups = decideGroups<Isa, true>(p, end, lfOffsets, found, groupMasks, tableLines);
        policy.exactRoundTaken();
      } else {
        groups = decideGroups<Isa, false>(p, end, lfOffsets, found, groupMasks, tableLines);
        if (tableLines != 0) policy.tableLinesMet();
      }
      std::size_t line = groups * kLines;
      std::uint32_t start = line == 0 ? 0 : lfOffsets[line - 1] + 1;  // of the next line, from p
      for (; tableLines != 0; tableLines &= tableLines - 1) {
        const auto at = static_cast<std::size_t>(__builtin_ctzll(tableLines));
        const std::uint32_t from = at == 0 ? 0 : lfOffsets[at - 1] + 1;
        const bool passed = longEnough(p + from, lfOffsets[at] - from) && cardPasses(p + from);
        groupMasks[at / kLines] |= static_cast<unsigned>(passed) << (at % kLines);
      }
      for (std::size_t group = 0; group < groups; ++group) out.group(groupMasks[group], kLines);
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
    }
    return left;
  }
};

// The scanning loop writing its verdicts a bit a line from bit `first` of
// words (VerdictBitWriter), up to `lines` of them: how many it decided, and
// where it stopped, as ScanLoop's text form would with room for them all.
struct ScanBitsLoop {
  template <class Isa>
  [[gnu::always_inline]] static ScanBitsResult run(const unsigned char* p, const unsigned char* end,
                                                   std::uint64_t* words, std::size_t first,
                                                   std::uint32_t lines) {
    VerdictBitWriter bits(words, first);
    const std::uint32_t left = ScanLoop::decide<Isa>(p, end, bits, lines);
    bits.finish();
    return {p, lines - left};
  }
};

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

// One implementation: its name, whether this CPU can run it, and its entry
// points. The operations are a block of kBlockLines lines of 19 characters
// with an LF or a CR LF end (-1 when an LF or a CR is not where the block
// has it, otherwise their pass mask) and lines of any shape (pass mask of
// the lines at base + starts[i], exact for the lines of `care`).
struct Implementation {
  using BlockFunction = int (*)(const unsigned char* block);
  // A run of up to runBlocks blocks from p as the scanning loop decides it
  // (several at once where the implementation can, then one by one): how
  // many in a row have their line ends in place, each one's pass mask into
  // masks.
  using BlockRunFunction = std::size_t (*)(const unsigned char* p, const unsigned char* end,
                                           std::size_t runBlocks, unsigned* masks);
  // The blockLines lines of any shape ending at base + lfs[i], the first
  // starting at base + firstStart, each with 20 readable bytes: the pass
  // mask of those it decides, and those it leaves to the table path.
  using GroupFunction = isa::GroupVerdicts (*)(const unsigned char* base, std::uint32_t firstStart,
                                               const std::uint32_t* lfs);
  const char* name;
  bool (*supported)();
  std::size_t blockLines;
  BlockFunction uniformBlock;  // lines of 19 characters and an LF (20 bytes)
  BlockFunction crlfBlock;     // lines of 19 characters, a CR and an LF (21 bytes)
  // The same blocks evaluated exactly whatever their bytes (-1 the same),
  // as the loop takes them once non-digits turned up.
  BlockFunction exactUniformBlock;
  BlockFunction exactCrlfBlock;
  unsigned (*anyShapeLines)(const unsigned char* base, const std::uint32_t* starts, unsigned care);
  BlockRunFunction uniformBlockRun;
  BlockRunFunction crlfBlockRun;
  // Groups as the loop takes them: at first, and in the rounds after table
  // lines (the exact form, where the implementation has one).
  GroupFunction group;
  GroupFunction exactGroup;
  ScanFunction scan;
  ScanBitsFunction scanBits;

  constexpr BlockFunction block(layout::LineEnd end) const {
    return end == layout::LineEnd::kCrLf ? crlfBlock : uniformBlock;
  }
  constexpr BlockFunction exactBlock(layout::LineEnd end) const {
    return end == layout::LineEnd::kCrLf ? exactCrlfBlock : exactUniformBlock;
  }
  constexpr BlockRunFunction blockRun(layout::LineEnd end) const {
    return end == layout::LineEnd::kCrLf ? crlfBlockRun : uniformBlockRun;
  }
};

namespace detail {

// The loop's composites on their own, compiled for each implementation as
// the loop is (Isa::compiled), for the tests and the benchmarks.
template <layout::LineEnd kEnd>
struct BlockOf {
  template <class Isa>
  [[gnu::always_inline]] static int run(const unsigned char* block) {
    return checkedBlock<Isa, kEnd>(block);
  }
};

struct AnyShapeLinesOf {
  template <class Isa>
  [[gnu::always_inline]] static unsigned run(const unsigned char* base, const std::uint32_t* starts,
                                             unsigned care) {
    return anyShapeLines<Isa>(base, starts, care);
  }
};

template <layout::LineEnd kEnd>
struct BlockRunOf {
  template <class Isa>
  [[gnu::always_inline]] static std::size_t run(const unsigned char* p, const unsigned char* end,
                                                std::size_t runBlocks, unsigned* masks) {
    return decideBlocks<Isa, kEnd>(p, end, runBlocks, masks);
  }
};

template <bool kExact>
struct GroupOf {
  template <class Isa>
  [[gnu::always_inline]] static isa::GroupVerdicts run(const unsigned char* base,
                                                       std::uint32_t firstStart,
                                                       const std::uint32_t* lfs) {
    return groupEndingAt<Isa, kExact>(base, firstStart, lfs);
  }
};

template <IsaImplementation Isa>
constexpr Implementation implementationOf() {
  return {
      Isa::kName,
      Isa::supported,
      Isa::kBlockLines,
      Isa::template compiled<BlockOf<layout::LineEnd::kLf>, const unsigned char*>,
      Isa::template compiled<BlockOf<layout::LineEnd::kCrLf>, const unsigned char*>,
      Isa::template compiled<ExactBlockOf<layout::LineEnd::kLf>, const unsigned char*>,
      Isa::template compiled<ExactBlockOf<layout::LineEnd::kCrLf>, const unsigned char*>,
      Isa::template compiled<AnyShapeLinesOf, const unsigned char*, const std::uint32_t*, unsigned>,
      Isa::template compiled<BlockRunOf<layout::LineEnd::kLf>, const unsigned char*,
                             const unsigned char*, std::size_t, unsigned*>,
      Isa::template compiled<BlockRunOf<layout::LineEnd::kCrLf>, const unsigned char*,
                             const unsigned char*, std::size_t, unsigned*>,
      Isa::template compiled<GroupOf<false>, const unsigned char*, std::uint32_t,
                             const std::uint32_t*>,
      Isa::template compiled<GroupOf<true>, const unsigned char*, std::uint32_t,
                             const std::uint32_t*>,
      Isa::template compiled<ScanLoop, const unsigned char*, const unsigned char*, char*,
                             const char*, std::uint32_t>,
      Isa::template compiled<ScanBitsLoop, const unsigned char*, const unsigned char*,
                             std::uint64_t*, std::size_t, std::uint32_t>};
}

}  // namespace detail

// Every implementation built for this architecture, fastest first; the
// portable one, which every CPU runs, last.
inline constexpr Implementation kImplementations[] = {
#if CARDCHECK_X86_64
    detail::implementationOf<isa::Avx512>(),  // with VBMI
    detail::implementationOf<isa::Avx2>(),
    detail::implementationOf<isa::Sse42>(),  // x86-64-v2
    detail::implementationOf<isa::Sse2>(),   // the x86-64 baseline
#endif
#if CARDCHECK_AARCH64
    detail::implementationOf<isa::Neon>(),
#endif
    detail::implementationOf<isa::Portable>(),
};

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
