// One chunk's verdicts and where its lines lie in the file
// (parallel/chunk_reads.hpp reads them), and the deciding of its lines.
// Uses scan.hpp.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "card.hpp"
#include "kernels/scan.hpp"
#include "verdicts.hpp"

namespace cardcheck::detail {

// The words of verdict bits that hold `lines` lines.
inline constexpr std::size_t verdictWords(std::size_t lines) { return lines / 64 + 1; }

// A chunk's verdicts are kept a bit a line (VerdictBitWriter), in words
// the pipeline lends it, and expanded to text by the writer alone: a
// chunk's text was 0.4 bytes per byte of uniform lines, 400 KiB per MiB
// chunk written by a worker into memory the writer then read, with pages
// first touched by the workers and freed at the end; its bits are 6.5 KiB,
// which stay in the caches. The bits hold one line per byte of the chunk,
// which no chunk exceeds: a line belongs to the chunk it begins in.
struct ChunkVerdicts {
  std::uint64_t* bits = nullptr;  // verdictWords(capacity) words, lent
  std::size_t capacity = 0;       // lines the bits hold
  std::uint32_t lines = 0;        // lines decided
  off_t begin = 0;                // offset of its first line
  off_t decidedEnd = 0;           // offset just past its last decided line
  off_t readEnd = 0;              // offset past the last byte it looked at
  bool complete = true;           // false when its last line runs past the bytes it could have

  // Takes `lines` lines' worth of bits at words (verdictWords(lines) of
  // them), for this and each later chunk.
  void useBits(std::uint64_t* words, std::size_t lineCapacity) {
    bits = words;
    capacity = lineCapacity;
  }

  // Starts over for another chunk.
  void clear() {
    lines = 0;
    complete = true;
  }

  // Decides the complete lines of [p, end), at most as many as the bits
  // have room for; returns where it stopped: at the start of the line that
  // runs past end.
  const unsigned char* decideLines(const unsigned char* p, const unsigned char* end,
                                   const Implementation& implementation) {
    const auto room = static_cast<std::uint32_t>(
        std::min<std::size_t>(capacity - lines, std::numeric_limits<std::uint32_t>::max()));
    const ScanBitsResult scanned = implementation.scanBits(p, end, bits, lines, room);
    lines += scanned.decided;
    return scanned.next;
  }

  // The verdict of one more line, `length` bytes long (its LF left out),
  // whose first bytes (kReadWidth, or all it has) are head.
  void decideLine(const unsigned char* head, std::size_t length) {
    VerdictBitWriter writer(bits, lines);
    writer.one(longEnough(head, length) && cardPasses(head));
    writer.finish();
    ++lines;
  }

  // Writes the text of `count` verdicts from line `first` at out, which
  // has room for kMaxVerdictLength bytes a line and kVerdictSlack more;
  // returns the end of the text.
  static constexpr std::size_t kVerdictSlack = 64;
  char* putText(char* out, std::size_t first, std::size_t count) const {
    return putVerdictBits(out, bits, first, count);
  }
};

}  // namespace cardcheck::detail
