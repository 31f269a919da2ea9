// The chunks of a mapped region of a regular file and the lines each owns:
// a line belongs to the chunk it begins in. Deciding one chunk is plain
// single-threaded work on bytes that stay mapped; the pipeline runs it on
// several threads at once. Uses scan.hpp and io/mapped.hpp.
#pragma once

#include <sys/mman.h>
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "card.hpp"
#include "io/mapped.hpp"
#include "scan.hpp"
#include "verdicts.hpp"

namespace cardcheck::detail {

// How much of a long line is looked through for its LF before the pages
// looked through are given back: a line of any length then keeps no more
// than this resident.
inline constexpr off_t kLineSearchStep = off_t{1} << 20;

// One chunk's verdicts and where its lines lie in the file.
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
  bool complete = true;      // false when its last line runs into the end of the mapping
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
};

// The region [start, end) of a file, mapped from file offset mapStart at
// `mapping`, cut into chunks of chunkBytes from start on. Pages are given
// back through sys, from any thread.
template <class Sys>
class ChunkMap {
 public:
  ChunkMap(Sys& sys, const char* mapping, off_t mapStart, off_t start, off_t end,
           std::size_t chunkBytes)
      : sys_(sys),
        mapping_(mapping),
        mapStart_(mapStart),
        start_(start),
        end_(end),
        chunkBytes_(std::clamp<std::size_t>(chunkBytes, 1, kMaxScanBytes)) {}

  std::size_t count() const {
    return static_cast<std::size_t>((end_ - start_ + static_cast<off_t>(chunkBytes_) - 1) /
                                    static_cast<off_t>(chunkBytes_));
  }

  const unsigned char* at(off_t offset) const {
    return reinterpret_cast<const unsigned char*>(mapping_) + (offset - mapStart_);
  }

  off_t offsetOf(const void* position) const {
    return mapStart_ + (static_cast<const char*>(position) - mapping_);
  }

  // Decides the lines that begin in chunk `index` into `result`, and gives
  // back every page it read. Throws std::bad_alloc when its verdicts need
  // more memory than there is.
  void decide(std::size_t index, const Implementation& implementation,
              ChunkVerdicts& result) const {
    const off_t low = start_ + static_cast<off_t>(index * chunkBytes_);
    const off_t high = std::min(end_, low + static_cast<off_t>(chunkBytes_));
    result.used = 0;
    result.lines = 0;
    result.complete = true;
    result.textFull = false;
    result.begin = lineStartFrom(low, high - 1);
    const off_t readFrom = firstRead(index);
    if (result.begin < 0) {  // inside a line begun earlier
      result.begin = result.decidedEnd = result.readEnd = high;
      dropPages(readFrom, high);
      return;
    }
    // The lines that end in the chunk, then the one that runs past it.
    const unsigned char* p = at(result.begin);
    for (;;) {
      char* const out = result.text.get() + result.used;
      const std::size_t room = result.capacity - result.used;
      constexpr std::uint32_t kAny = std::numeric_limits<std::uint32_t>::max();
      const ScanResult scanned = implementation.scan(p, at(high), out, out + room, kAny);
      const std::uint32_t decided = kAny - scanned.remaining;
      result.used += static_cast<std::size_t>(scanned.out - out);
      result.lines += decided;
      p = scanned.next;
      if (decided < room / kMaxVerdictLength) break;
      if (result.capacity >= maxText()) {
        if (std::memchr(p, '\n', static_cast<std::size_t>(at(high) - p)) == nullptr) break;
        // Lines this short would take more verdicts than a slot may hold:
        // the chunk ends here, and the one thread decides the rest.
        result.complete = false;
        result.textFull = true;
        break;
      }
      result.grow(std::min(2 * result.capacity, maxText()));
    }
    result.readEnd = high;
    if (result.complete && p != at(high)) decideLastLine(p, result);
    result.decidedEnd = offsetOf(p);
    dropPages(readFrom, result.readEnd);
  }

  // The first byte deciding chunk `index` reads: its line start is looked
  // for from the byte before it.
  off_t firstRead(std::size_t index) const {
    return std::max(start_, start_ + static_cast<off_t>(index * chunkBytes_) - 1);
  }

  // Gives back the whole pages before what chunk `index` reads, from
  // `swept` on, and moves `swept` there. Once the chunks before it are
  // decided, no one reads those pages again; the kernel's fault-around may
  // still have mapped some of them after their own chunk gave them back.
  void dropPagesBefore(std::size_t index, off_t& swept) const {
    const auto page = static_cast<off_t>(MappedWindow::pageSize);
    const off_t to = mapStart_ + (std::min(firstRead(index), end_) - mapStart_) / page * page;
    if (to > swept) {
      sys_.madvise(const_cast<char*>(mapping_) + (swept - mapStart_),
                   static_cast<std::size_t>(to - swept), MADV_DONTNEED);
      swept = to;
    }
  }

  // Uniform lines take 0.4 bytes of verdicts per byte; shorter lines grow
  // the text as they need, up to maxText().
  std::size_t initialText() const { return std::max(chunkBytes_ / 2, kMinOutputBuffer); }

  // The most verdict text one chunk may take: one byte per byte of the
  // chunk, which every batch of lines of 8 bytes or more keeps to.
  std::size_t maxText() const { return std::max(chunkBytes_, kMinOutputBuffer); }

 private:
  // The line at p, which begins in the chunk and ends past it: its LF is
  // looked for kLineSearchStep bytes at a time, and the pages looked through are
  // given back as it goes, so that a line of any length takes no more
  // memory than a chunk. Moves p past it, or leaves the chunk incomplete
  // when it runs into the end of the mapping.
  void decideLastLine(const unsigned char*& p, ChunkVerdicts& result) const {
    unsigned char head[kReadWidth];
    const auto width = static_cast<std::size_t>(
        std::min<off_t>(static_cast<off_t>(kReadWidth), end_ - offsetOf(p)));
    std::memcpy(head, p, width);
    off_t from = result.readEnd;
    const void* lf = nullptr;
    while (lf == nullptr && from < end_) {
      // Steps end on page boundaries, so that each gives back all it read.
      const off_t step = from + kLineSearchStep;
      const off_t to =
          std::min(end_, step - (step - mapStart_) % static_cast<off_t>(MappedWindow::pageSize));
      lf = std::memchr(at(from), '\n', static_cast<std::size_t>(to - from));
      result.readEnd = lf != nullptr ? offsetOf(lf) + 1 : to;
      if (lf == nullptr) dropPages(from, to);
      from = to;
    }
    // The head may reach past the LF of a short line: it was read too.
    const off_t headEnd = offsetOf(p) + static_cast<off_t>(width);
    if (lf == nullptr) {
      result.readEnd = std::max(result.readEnd, headEnd);
      result.complete = false;
      return;
    }
    const auto length = static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - p);
    if (result.capacity - result.used < kMaxVerdictLength)
      result.grow(result.capacity + kMinOutputBuffer);
    char* const out = result.text.get() + result.used;
    result.used += static_cast<std::size_t>(
        putVerdict(out, longEnough(head, length) && cardPasses(head)) - out);
    ++result.lines;
    p = static_cast<const unsigned char*>(lf) + 1;
    result.readEnd = std::max(result.readEnd, headEnd);
  }

  // Mapped pages count as resident, so each worker gives back the pages it
  // read as soon as it is done with them, those it read past its chunk
  // included. A page it shares with a neighbour is left to the writer's
  // sweep behind the chunks it has written (dropPagesBefore): given back
  // while the neighbour reads it, it would only be faulted in again, and
  // with tiny chunks every page would be. The sweep also takes the pages a
  // fault maps around the one asked for (the kernel's fault-around, up to
  // 64 KiB of what the page cache holds) after their chunk gave them back.
  void dropPages(off_t from, off_t to) const {
    const auto page = static_cast<off_t>(MappedWindow::pageSize);
    // Whole pages of [from, to), and the ends of the mapping with them,
    // which no other chunk reads.
    const off_t first = from <= start_ ? 0 : (from - mapStart_ + page - 1) / page * page;
    const off_t last =
        to >= end_ ? (end_ - mapStart_ + page - 1) / page * page : (to - mapStart_) / page * page;
    if (last > first) {
      sys_.madvise(const_cast<char*>(mapping_) + first, static_cast<std::size_t>(last - first),
                   MADV_DONTNEED);
    }
  }

  // The first line start (a byte after an LF) in [from, limit]; -1 when
  // there is none.
  off_t lineStartFrom(off_t from, off_t limit) const {
    if (from == start_) return start_;
    if (from > limit) return -1;
    const void* lf = std::memchr(at(from - 1), '\n', static_cast<std::size_t>(limit - from + 1));
    return lf == nullptr ? -1 : offsetOf(lf) + 1;
  }

  Sys& sys_;
  const char* mapping_;
  off_t mapStart_;
  off_t start_;
  off_t end_;
  std::size_t chunkBytes_;
};

}  // namespace cardcheck::detail
