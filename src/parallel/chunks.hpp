// The chunks of a mapped region of a regular file and the lines each owns:
// a line belongs to the chunk it begins in. Deciding one chunk is plain
// single-threaded work on bytes that stay mapped; the pipeline runs it on
// several threads at once (MappedChunks, the region as it takes it). The
// Linux backend's (io/platform.hpp). Uses parallel/chunk_verdicts.hpp and
// io/mapped.hpp.
#pragma once

#include <sys/mman.h>
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "io/mapped.hpp"
#include "kernels/scan.hpp"
#include "parallel/chunk_verdicts.hpp"

namespace cardcheck::detail {

// How much of a long line is looked through for its LF before the pages
// looked through are given back: a line of any length then keeps no more
// than this resident.
inline constexpr off_t kLineSearchStep = off_t{1} << 20;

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

  // Decides the lines that begin in chunk `index` into `result`, whose bits
  // hold mostLines(), and gives back every page it read.
  void decide(std::size_t index, const Implementation& implementation,
              ChunkVerdicts& result) const {
    const off_t low = start_ + static_cast<off_t>(index * chunkBytes_);
    const off_t high = std::min(end_, low + static_cast<off_t>(chunkBytes_));
    result.clear();
    result.begin = lineStartFrom(low, high - 1);
    const off_t readFrom = firstRead(index);
    if (result.begin < 0) {  // inside a line begun earlier
      result.begin = result.decidedEnd = result.readEnd = high;
      dropPages(readFrom, high);
      return;
    }
    // The lines that end in the chunk, then the one that runs past it.
    const unsigned char* p = result.decideLines(at(result.begin), at(high), implementation);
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

  // The most lines a chunk holds: one per byte.
  std::size_t mostLines() const { return chunkBytes_; }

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
    result.decideLine(head, static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - p));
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

// How often the writer sweeps the pages behind it (see dropPagesBefore):
// what a sweep takes is at most a few pages per chunk.
inline constexpr std::size_t kChunksPerSweep = 8;

// A region of a regular file as the pipeline takes it (parallel/pipeline.hpp
// has the interface both sources share): mapped in one piece, armed against
// SIGBUS while the workers read it, its pages given back behind the writer.
// Workers share the mapping and need nothing of their own.
template <class Sys>
class MappedChunks {
 public:
  MappedChunks(Sys& sys, int fd, std::size_t chunkBytes)
      : sys_(sys), fd_(fd), chunkBytes_(chunkBytes) {}
  MappedChunks(const MappedChunks&) = delete;
  MappedChunks& operator=(const MappedChunks&) = delete;
  ~MappedChunks() { close(); }

  // Maps [start, size), or as much of it as one mapping may take; false
  // when it cannot be mapped.
  bool open(off_t start, off_t size) {
    const auto page = static_cast<off_t>(MappedWindow::pageSize);
    mapStart_ = start / page * page;
    // A bound on the address space taken at once; a larger file takes
    // several regions.
    constexpr off_t kMaxMapping = sizeof(void*) >= 8 ? off_t{1} << 30 : off_t{64} << 20;
    const off_t end = std::min(size, mapStart_ + kMaxMapping);
    length_ = static_cast<std::size_t>(end - mapStart_);
    void* mapped = sys_.mmap(nullptr, length_, PROT_READ, MAP_PRIVATE, fd_, mapStart_);
    if (mapped == MAP_FAILED) return false;
    mapping_ = static_cast<char*>(mapped);
    swept_ = mapStart_;
    chunks_ = &chunkMap_.emplace(sys_, mapping_, mapStart_, start, end, chunkBytes_);
    MappedWindow::arm(mapping_, length_);
    return true;
  }

  void prepare(unsigned /*workers*/) {}

  std::size_t count() const { return chunks_->count(); }
  std::size_t mostLines() const { return chunks_->mostLines(); }

  void decide(std::size_t index, const Implementation& implementation, ChunkVerdicts& result,
              unsigned /*worker*/) const {
    chunks_->decide(index, implementation, result);
  }

  // True when every byte before file offset `until` is still the file's:
  // no page faulted at or before it, and the file still that long.
  bool confirmed(off_t until) const {
    return stillInFile(sys_, fd_, mapping_, mapStart_, until) >= until;
  }

  // Where the first `lines` lines of a decided chunk end in the file; false
  // when the file is found cut meanwhile (its zero pages hold no LF).
  bool endOfLines(const ChunkVerdicts& result, std::uint32_t lines, off_t& end) const {
    end = result.begin;
    for (std::uint32_t line = 0; line < lines; ++line) {
      const void* lf =
          std::memchr(chunks_->at(end), '\n', static_cast<std::size_t>(result.decidedEnd - end));
      if (lf == nullptr) return false;
      end = chunks_->offsetOf(lf) + 1;
    }
    return true;
  }

  // The first `written` chunks are written: every eighth time, the pages
  // before the next are given back. Each sweep costs the other CPUs a TLB
  // flush: once per chunk it took 11% off the speed on 15 CPUs, once per
  // eight nothing measurable.
  void written(std::size_t written) {
    if (written % kChunksPerSweep == 0) chunks_->dropPagesBefore(written, swept_);
  }

  // Once the workers are joined.
  void close() {
    if (mapping_ == nullptr) return;
    MappedWindow::disarm();
    sys_.munmap(mapping_, length_);
    mapping_ = nullptr;
  }

 private:
  Sys& sys_;
  int fd_;
  std::size_t chunkBytes_;
  char* mapping_ = nullptr;
  off_t mapStart_ = 0;
  std::size_t length_ = 0;
  off_t swept_ = 0;  // pages before it are given back
  // Made by open(). The other functions reach it through chunks_: the
  // optional itself, dereferenced there, clang-tidy 19 takes for one that
  // may be empty.
  std::optional<ChunkMap<Sys>> chunkMap_;
  ChunkMap<Sys>* chunks_ = nullptr;
};

}  // namespace cardcheck::detail
