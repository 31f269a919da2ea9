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

#include "io/mapped.hpp"
#include "scan.hpp"

namespace cardcheck::detail {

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
// `mapping`, cut into chunks of chunkBytes from start on.
class ChunkMap {
 public:
  ChunkMap(const char* mapping, off_t mapStart, off_t start, off_t end, std::size_t chunkBytes)
      : mapping_(mapping), mapStart_(mapStart), start_(start), end_(end), chunkBytes_(chunkBytes) {}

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

  // Decides the lines that begin in chunk `index` into `result`.
  void decide(std::size_t index, const Implementation& implementation,
              ChunkVerdicts& result) const {
    const off_t low = start_ + static_cast<off_t>(index * chunkBytes_);
    const off_t high = std::min(end_, low + static_cast<off_t>(chunkBytes_));
    result.used = 0;
    result.lines = 0;
    result.complete = true;
    result.begin = lineStartFrom(low, high - 1);
    if (result.begin < 0) {  // inside a line begun earlier
      result.begin = result.decidedEnd = result.readEnd = high;
      return;
    }
    // Its lines end at the first line start from `high` on, or at the end.
    off_t linesEnd = high == end_ ? end_ : lineStartFrom(high, end_ - 1);
    if (linesEnd < 0) linesEnd = end_;
    const unsigned char* p = at(result.begin);
    const unsigned char* const end = at(linesEnd);
    for (;;) {
      char* const out = result.text.get() + result.used;
      const std::size_t room = result.capacity - result.used;
      constexpr std::uint32_t kAny = std::numeric_limits<std::uint32_t>::max();
      const ScanResult scanned = implementation.scan(p, end, out, out + room, kAny);
      const std::uint32_t decided = kAny - scanned.remaining;
      result.used += static_cast<std::size_t>(scanned.out - out);
      result.lines += decided;
      p = scanned.next;
      if (decided < room / kMaxVerdictLength) break;
      result.grow(2 * result.capacity);  // short lines: more verdicts than room
    }
    result.decidedEnd = offsetOf(p);
    result.readEnd = linesEnd;
    result.complete = result.decidedEnd == linesEnd;
    // Mapped pages count as resident: the chunk's own are dropped as soon as
    // it is decided, by its worker, which measured faster than dropping
    // behind the writer. A page read again later (the count ending inside
    // the chunk) comes back from the page cache.
    const auto page = static_cast<off_t>(MappedWindow::pageSize);
    const off_t first = (low + page - 1) / page * page;
    const off_t last = high / page * page;
    if (last > first) {
      ::madvise(const_cast<char*>(mapping_) + (first - mapStart_),
                static_cast<std::size_t>(last - first), MADV_DONTNEED);
    }
  }

 private:
  // The first line start (a byte after an LF) in [from, limit]; -1 when
  // there is none.
  off_t lineStartFrom(off_t from, off_t limit) const {
    if (from == start_) return start_;
    if (from > limit) return -1;
    const void* lf = std::memchr(at(from - 1), '\n', static_cast<std::size_t>(limit - from + 1));
    return lf == nullptr ? -1 : offsetOf(lf) + 1;
  }

  const char* mapping_;
  off_t mapStart_;
  off_t start_;
  off_t end_;
  std::size_t chunkBytes_;
};

}  // namespace cardcheck::detail
