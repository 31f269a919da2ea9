// The scanning loop, written once and compiled for each instruction set
// from the primitives its file here supplies, and the one list of
// instruction sets that the program, the tests, the benchmarks and the
// fuzzers all take theirs from. Uses card.hpp, verdicts.hpp and the
// instruction set files beside it.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "../card.hpp"
#include "../verdicts.hpp"
#include "avx2.hpp"
#include "avx512.hpp"
#include "neon.hpp"
#include "portable.hpp"
#include "sse2.hpp"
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
// a buffer, a mapped window or a chunk, each checked against this.
inline constexpr std::size_t kMaxScanBytes = std::size_t{1} << 30;

// The room the driver keeps for a scan: the verdicts of the largest block
// of lines any implementation decides at once.
inline constexpr std::size_t kMinOutputBuffer = 64;

// What an instruction set's implementation (its file here) supplies: primitives,
// from which the composites below (the block check, the exact block, lines
// of any shape, the LF index and the scanning loop) are compiled once for
// each. A block is kBlockLines lines of 19 characters and the line end kEnd
// laid end to end; its pass mask has bit i set when line i passes.
//
// Every one has:
// - kName, and supported(): whether this CPU and system run it;
// - kBlockLines: the lines of a block, 4 or 8;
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
//   or groups of its own (HasGroups below);
// - lfMask64(p): bit i set when p[i] is an LF, for 64 bytes;
// - kCountsBits: whether it is built for an instruction that counts a
//   word's set bits (POPCNT, NEON's CNT);
// - compiled<Generic>(args...): Generic::run<Isa>(args...) compiled for the
//   instruction set, so that the primitives inline into the composites,
//   and never inline itself: the composites' entry points, and the exact
//   block apart from the loop (exactBlockApart).
template <class Isa>
concept IsaPrimitives = requires(const unsigned char* p) {
  { Isa::kName } -> std::convertible_to<const char*>;
  { Isa::supported() } -> std::same_as<bool>;
  { Isa::kBlockLines } -> std::convertible_to<std::size_t>;
  { Isa::lfMask64(p) } -> std::same_as<std::uint64_t>;
  { Isa::kCountsBits } -> std::convertible_to<bool>;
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
// - the block check, blockTotals<kEnd>(block, totals, failures) and
//   passMask(totals): the block's line totals, taken as if every byte were
//   in its range (a digit at each digit place, no LF at a separator, the
//   line end where the block has it), with the bytes that are not marked
//   in `failures` (Failures{} marks none, failed() tells), and the pass
//   mask of those totals. Runs of blocks then take it first, and the exact
//   block only for a block it refuses; without it, the exact block
//   directly;
template <class Isa>
concept HasBlockCheck = requires(const unsigned char* p, typename Isa::Totals& totals,
                                 typename Isa::Failures& failures) {
  Isa::template blockTotals<layout::LineEnd::kLf>(p, totals, failures);
  Isa::template blockTotals<layout::LineEnd::kCrLf>(p, totals, failures);
  { Isa::passMask(totals) } -> std::same_as<unsigned>;
  { Isa::failed(failures) } -> std::same_as<bool>;
};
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
// - groupEndingAt(base, firstStart, lfs): a group of lines of any shape
//   ending at known LFs (the loop's own takes anyShapeLines), every line
//   evaluated exactly; or groupEndingAt<kExact>(base, firstStart, lfs),
//   which may leave lines to the table path but for kExact, the form the
//   loop takes for a few rounds after a round that left some;
template <class Isa>
concept HasExactGroups = requires(const unsigned char* p, std::uint32_t at,
                                  const std::uint32_t* lfs) {
  { Isa::groupEndingAt(p, at, lfs) } -> std::same_as<isa::GroupVerdicts>;
};
template <class Isa>
concept HasGroupForms = requires(const unsigned char* p, std::uint32_t at,
                                 const std::uint32_t* lfs) {
  { Isa::template groupEndingAt<false>(p, at, lfs) } -> std::same_as<isa::GroupVerdicts>;
  { Isa::template groupEndingAt<true>(p, at, lfs) } -> std::same_as<isa::GroupVerdicts>;
};
template <class Isa>
concept HasGroups = HasExactGroups<Isa> || HasGroupForms<Isa>;
// - kGroupLines: the lines of such a group, where it is not a block's.
template <class Isa>
concept HasGroupLines = requires {
  { Isa::kGroupLines } -> std::convertible_to<std::size_t>;
};
// - lfOffsets(p, base, offsets): the LFs of the 64 bytes at p, as offsets
//   from p - base stored from offsets[0] on (up to 64 stored, any past the
//   count); returns how many;
template <class Isa>
concept HasLfOffsets = requires(const unsigned char* p, std::uint32_t* offsets) {
  { Isa::lfOffsets(p, std::uint32_t{0}, offsets) } -> std::same_as<std::size_t>;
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
concept HasAnyShapeForm = HasDigitsPass<Isa> || HasDigitLines<Isa> || HasGroups<Isa>;
template <class Isa>
concept IsaImplementation = IsaPrimitives<Isa> && HasExactForm<Isa> && HasAnyShapeForm<Isa>;

namespace detail {

// How many LFs the loop looks for before it evaluates their lines: as many
// as a round decides in groups (kMostGroupedLines), so that the loops over a
// round's groups and over their verdicts run the same number of times every
// round, and only the one that finds the LFs ends at a varying count.
inline constexpr std::size_t kLfGroup = 64;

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
    std::uint64_t mask = Isa::lfMask64(p + base);
    const std::size_t bits = bitCount<Isa>(mask);
#pragma GCC unroll 4
    for (std::size_t i = 0; i < kStored; ++i) {
      offsets[i] = base + lowestBit<Isa>(mask);
      mask &= mask - 1;
    }
    if (bits > kStored) {
      for (std::size_t i = kStored; i < bits; ++i) {
        offsets[i] = base + lowestBit<Isa>(mask);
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
[[gnu::always_inline]] inline int checkedBlock(const unsigned char* block, bool& checking) {
  // By reference: the generic code is not built for the instruction set,
  // and passes no vector by value.
  typename Isa::Totals totals;
  typename Isa::Failures failures{};
  Isa::template blockTotals<kEnd>(block, totals, failures);
  if (Isa::failed(failures)) {
    checking = false;
    return exactBlockApart<Isa, kEnd>(block);
  }
  return static_cast<int>(Isa::passMask(totals));
}

// One block of a run, decided as the run takes it: by the block check
// where the implementation has one (the exact block then only for a block
// it refuses, `checking` then made false), otherwise by the exact block
// directly.
template <class Isa, layout::LineEnd kEnd>
[[gnu::always_inline]] inline int blockOfRun(const unsigned char* block, bool& checking) {
  if constexpr (HasBlockCheck<Isa>) {
    return checkedBlock<Isa, kEnd>(block, checking);
  } else if constexpr (HasExactBlock<Isa>) {
    return exactBlock<Isa, kEnd>(block);
  } else {
    return exactBlockApart<Isa, kEnd>(block);
  }
}

// How many lines of any shape a group holds.
template <class Isa>
constexpr std::size_t groupLinesOf() {
  if constexpr (HasGroupLines<Isa>) {
    return Isa::kGroupLines;
  } else {
    return Isa::kBlockLines;
  }
}

// The verdicts of a group's lines of any shape at base + starts[i], each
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
    for (unsigned line = 0; line < groupLinesOf<Isa>(); ++line) {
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

// The verdicts of the group's lines ending at base + lfs[i], the
// first starting at base + firstStart, each with 20 readable bytes: every
// line evaluated and its length applied after, sparing the branches that
// mixed batches would mispredict. An implementation may leave lines to the
// table path (GroupVerdicts::table), decided by the caller, and may have a
// kExact form that evaluates every line exactly whatever its bytes.
template <class Isa, bool kExact>
[[gnu::always_inline]] inline isa::GroupVerdicts groupEndingAt(const unsigned char* base,
                                                               std::uint32_t firstStart,
                                                               const std::uint32_t* lfs) {
  if constexpr (HasGroupForms<Isa>) {
    return Isa::template groupEndingAt<kExact>(base, firstStart, lfs);
  } else if constexpr (HasExactGroups<Isa>) {
    return Isa::groupEndingAt(base, firstStart, lfs);
  } else {
    std::uint32_t starts[groupLinesOf<Isa>()];
    unsigned longLines = 0;
    for (std::size_t i = 0; i < groupLinesOf<Isa>(); ++i) {
      starts[i] = i == 0 ? firstStart : lfs[i - 1] + 1;
      longLines |= static_cast<unsigned>(longEnough(base + starts[i], lfs[i] - starts[i])) << i;
    }
    return {anyShapeLines<Isa>(base, starts, longLines) & longLines, 0};
  }
}

// The most lines of any shape a round decides in groups.
inline constexpr std::size_t kMostGroupedLines = 64;
static_assert(kLfGroup == kMostGroupedLines, "a round's LFs make whole groups");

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
  constexpr std::size_t kLines = groupLinesOf<Isa>();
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
  bool longLines_ = false;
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
  // Once the block check refuses a block, the run's other blocks go to the
  // exact block directly, as they do after a group several at once refused.
  bool checking = true;
  for (; decided < runBlocks; ++decided) {
    prefetchAhead<kBlockBytes>(p + decided * kBlockBytes, end);
    const int mask = checking ? blockOfRun<Isa, kEnd>(p + decided * kBlockBytes, checking)
                              : exactBlockApart<Isa, kEnd>(p + decided * kBlockBytes);
    if (mask < 0) break;
    masks[decided] = static_cast<unsigned>(mask);
  }
  return decided;
}

// The scanning loop: blocks of lines of 19 characters while the block check
// accepts them, other lines in groups of lines of any shape, the last few
// one by one. Compiled into each implementation's one entry point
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
    constexpr std::size_t kLines = Isa::kBlockLines;
    constexpr std::size_t kLfBlockBytes = kLines * layout::lineLength(LineEnd::kLf);
    constexpr std::size_t kCrLfBlockBytes = kLines * layout::lineLength(LineEnd::kCrLf);
    static_assert(kLines * kMaxVerdictLength <= kMinOutputBuffer);
    static_assert(kLines % 4 == 0, "verdicts are written four lines at a time");
    ScanPolicy<kLines> policy;
    std::uint32_t left = allowed;
    // Exact rounds where the groups may leave lines to the table path.
    constexpr bool kExactRounds = HasGroupForms<Isa>;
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
      // Whole groups of lines of any shape. Their verdicts are written once
      // the lines left to the table path are decided, all of the round's in
      // one loop: one loop end to mispredict per round instead of one per
      // group with such a line. On 1M-line batches cachegrind's simulated
      // mispredictions went from 233k to 113k (mixed), 68k to 36k (trailing
      // fields), 195k to 39k (20-byte lines with every ninth one short), and
      // the mixed batch from 1.40x to 1.31x of `wc -l`, pinned.
      constexpr std::size_t kGroupLines = groupLinesOf<Isa>();
      constexpr std::size_t kMostGroups = kMostGroupedLines / kGroupLines;
      unsigned groupMasks[kMostGroups];
      std::uint64_t tableLines = 0;
      std::size_t groups = 0;
      // Without exact rounds both calls are the same, and `exact` false.
      const bool exact = kExactRounds && policy.exactDue();
      if (exact) {
        groups = decideGroups<Isa, kExactRounds>(p, end, lfOffsets, found, groupMasks, tableLines);
        policy.exactRoundTaken();
      } else {
        groups = decideGroups<Isa, false>(p, end, lfOffsets, found, groupMasks, tableLines);
        if (tableLines != 0) policy.tableLinesMet();
      }
      std::size_t line = groups * kGroupLines;
      std::uint32_t start = line == 0 ? 0 : lfOffsets[line - 1] + 1;  // of the next line, from p
      for (; tableLines != 0; tableLines &= tableLines - 1) {
        const auto at = static_cast<std::size_t>(__builtin_ctzll(tableLines));
        const std::uint32_t from = at == 0 ? 0 : lfOffsets[at - 1] + 1;
        const bool passed = longEnough(p + from, lfOffsets[at] - from) && cardPasses(p + from);
        groupMasks[at / kGroupLines] |= static_cast<unsigned>(passed) << (at % kGroupLines);
      }
      for (std::size_t group = 0; group < groups; ++group)
        out.group(groupMasks[group], kGroupLines);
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
    isa::Sse2,   // the x86-64 baseline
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
