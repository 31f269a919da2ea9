// One chunk's verdicts and where its lines lie in the file, however its
// bytes were had (a mapping, parallel/chunks.hpp; positional reads,
// parallel/chunk_reads.hpp), and the deciding of its lines that both share.
// Uses scan.hpp.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "card.hpp"
#include "kernels/scan.hpp"
#include "verdicts.hpp"

namespace cardcheck::detail {

// Uniform lines take 0.4 bytes of verdicts per byte; shorter lines grow
// the text as they need, up to maxChunkText().
inline std::size_t initialChunkText(std::size_t chunkBytes) {
  return std::max(chunkBytes / 2, kMinOutputBuffer);
}

// The most verdict text one chunk may take: one byte per byte of the
// chunk, which every batch of lines of 8 bytes or more keeps to.
inline std::size_t maxChunkText(std::size_t chunkBytes) {
  return std::max(chunkBytes, kMinOutputBuffer);
}

struct ChunkVerdicts {
  // The verdicts. Left uninitialized: they are written before they are read,
  // and zeroing them first cost every chunk a pass over its text.
  std::unique_ptr<char[]> text;
  std::size_t capacity = 0;  // bytes of text allocated
  std::size_t used = 0;      // bytes of text
  std::uint32_t lines = 0;   // lines decided
  off_t begin = 0;           // offset of its first line
  off_t decidedEnd = 0;      // offset just past its last decided line
  off_t readEnd = 0;         // offset past the last byte it looked at
  bool complete = true;      // false when its last line runs past the bytes it could have
  bool textFull = false;     // incomplete because its lines are too short for its text
  bool failed = false;       // no memory for its verdicts

  // At least `size` bytes of text, keeping what is used.
  void grow(std::size_t size) {
    if (size <= capacity) return;
    auto larger = std::make_unique_for_overwrite<char[]>(size);
    if (used != 0) std::memcpy(larger.get(), text.get(), used);
    text = std::move(larger);
    capacity = size;
  }

  // Starts over for another chunk, keeping the text's memory.
  void clear() {
    used = 0;
    lines = 0;
    complete = true;
    textFull = false;
  }

  // Decides the complete lines of [p, end), growing the text up to
  // maxText; returns where it stopped: at the start of the line that runs
  // past end, or, when lines this short would take more verdicts than
  // maxText, at the first line left to the one thread (the chunk is then
  // incomplete). Throws std::bad_alloc when the text cannot grow.
  const unsigned char* decideLines(const unsigned char* p, const unsigned char* end,
                                   const Implementation& implementation, std::size_t maxText) {
    for (;;) {
      char* const out = text.get() + used;
      const std::size_t room = capacity - used;
      constexpr std::uint32_t kAny = std::numeric_limits<std::uint32_t>::max();
      const ScanResult scanned = implementation.scan(p, end, out, out + room, kAny);
      const std::uint32_t decided = kAny - scanned.remaining;
      used += static_cast<std::size_t>(scanned.out - out);
      lines += decided;
      p = scanned.next;
      if (decided < room / kMaxVerdictLength) return p;
      if (capacity >= maxText) {
        if (std::memchr(p, '\n', static_cast<std::size_t>(end - p)) == nullptr) return p;
        complete = false;
        textFull = true;
        return p;
      }
      grow(std::min(2 * capacity, maxText));
    }
  }

  // The verdict of one more line, `length` bytes long (its LF left out),
  // whose first bytes (kReadWidth, or all it has) are head.
  void decideLine(const unsigned char* head, std::size_t length) {
    if (capacity - used < kMaxVerdictLength) grow(capacity + kMinOutputBuffer);
    char* const out = text.get() + used;
    used += static_cast<std::size_t>(putVerdict(out, longEnough(head, length) && cardPasses(head)) -
                                     out);
    ++lines;
  }
};

}  // namespace cardcheck::detail
