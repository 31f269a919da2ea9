// Card lines of a regular file decided by several threads at once. The rest
// of the file is mapped in one piece and cut into chunks; a line belongs to
// the chunk it begins in. Workers decide each chunk's lines into text of its
// own; the calling thread confirms each chunk against the file and writes
// the chunks in order, so the output is byte for byte the single thread's.
// It stops at the count, at a failed write, or at the first chunk whose
// bytes are no longer all in the file, and hands back the file offset just
// past the last line it wrote. Uses scan.hpp and io.hpp; called by the
// driver.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "io.hpp"
#include "parallel/plan.hpp"
#include "scan.hpp"

namespace cardcheck {

namespace detail {

// One chunk's outcome, in a slot reused round-robin.
struct ChunkResult {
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
  // Set by the worker that decided it, cleared by the writer; the writer
  // waits on it.
  std::atomic<bool> done = false;

  // At least `size` bytes of text, keeping what is used.
  void grow(std::size_t size) {
    if (size <= capacity) return;
    auto larger = std::make_unique_for_overwrite<char[]>(size);
    if (used != 0) std::memcpy(larger.get(), text.get(), used);
    text = std::move(larger);
    capacity = size;
  }
};

template <class Sys>
class ParallelRegion {
 public:
  ParallelRegion(Sys& sys, int fd, const Implementation& implementation, FdWriter<Sys>& out,
                 const ParallelPlan& plan)
      : sys_(sys), fd_(fd), implementation_(implementation), out_(out), plan_(plan) {}

  struct Outcome {
    off_t next;
    std::uint32_t remaining;
  };

  // Decides the lines of [start, size), at most `remaining` of them.
  Outcome run(off_t start, off_t size, std::uint32_t remaining) {
    // The slots' text is allocated here, before any worker runs: a worker's
    // first allocation would set up a heap arena of its own, and workers
    // doing so at once contended for the address space.
    try {
      slots_ = std::vector<ChunkResult>(std::max(plan_.chunksInFlight, plan_.threads));
      for (auto& slot : slots_) slot.grow(initialText());
    } catch (const std::bad_alloc&) {
      return {start, remaining};
    }
    const auto page = static_cast<off_t>(MappedWindow::pageSize);
    const off_t mapStart = start / page * page;
    // A bound on the address space taken at once; a larger file takes
    // several regions.
    constexpr off_t kMaxMapping = sizeof(void*) >= 8 ? off_t{1} << 30 : off_t{64} << 20;
    end_ = std::min(size, mapStart + kMaxMapping);
    const auto length = static_cast<std::size_t>(end_ - mapStart);
    void* mapped = sys_.mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd_, mapStart);
    if (mapped == MAP_FAILED) return {start, remaining};
    mapping_ = static_cast<char*>(mapped);
    mapStart_ = mapStart;
    start_ = start;
    MappedWindow::fault = nullptr;
    MappedWindow::begin = mapping_;
    MappedWindow::end = mapping_ + length;
    chunks_ = static_cast<std::size_t>((end_ - start + static_cast<off_t>(plan_.chunkBytes) - 1) /
                                       static_cast<off_t>(plan_.chunkBytes));
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < plan_.threads; ++i) {
      try {
        workers.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // as many as the system gives; none: the one thread goes on
      }
    }
    const Outcome outcome = workers.empty() ? Outcome{start, remaining} : commitInOrder(remaining);
    stop_.store(true, std::memory_order_release);
    committed_.fetch_add(1, std::memory_order_release);  // wakes those waiting for a slot
    committed_.notify_all();
    for (auto& worker : workers) worker.join();
    MappedWindow::begin = nullptr;
    MappedWindow::end = nullptr;
    sys_.munmap(mapping_, length);
    return outcome;
  }

 private:
  const unsigned char* at(off_t offset) const {
    return reinterpret_cast<const unsigned char*>(mapping_) + (offset - mapStart_);
  }

  off_t offsetOf(const void* position) const {
    return mapStart_ + (static_cast<const char*>(position) - mapping_);
  }

  // The first line start (a byte after an LF) in [from, limit]; -1 when
  // there is none.
  off_t lineStartFrom(off_t from, off_t limit) const {
    if (from == start_) return start_;
    if (from > limit) return -1;
    const void* lf = std::memchr(at(from - 1), '\n', static_cast<std::size_t>(limit - from + 1));
    return lf == nullptr ? -1 : offsetOf(lf) + 1;
  }

  void decideChunk(std::size_t index, ChunkResult& result) {
    const off_t low = start_ + static_cast<off_t>(index * plan_.chunkBytes);
    const off_t high = std::min(end_, low + static_cast<off_t>(plan_.chunkBytes));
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
      const ScanResult scanned = implementation_.scan(p, end, out, out + room, kAny);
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
      ::madvise(mapping_ + (first - mapStart_), static_cast<std::size_t>(last - first),
                MADV_DONTNEED);
    }
  }

  // Uniform lines take 0.4 bytes of verdicts per byte; shorter lines grow
  // the text as they need.
  std::size_t initialText() const {
    return std::max<std::size_t>(plan_.chunkBytes / 2, kMinOutputBuffer);
  }

  // Waits until ready() holds: spinning first, since a sleeping virtual CPU
  // was measured to take tens of microseconds to wake, more than a chunk's
  // commit; then sleeping on `word` until it changes from `seen`.
  template <class Ready, class Word, class Value>
  static void waitFor(Ready ready, const std::atomic<Word>& word, Value seen) {
    for (int spin = 0; spin < 4000; ++spin) {
      if (ready()) return;
#if CARDCHECK_X86_64
      _mm_pause();
#endif
    }
    while (!ready()) word.wait(static_cast<Word>(seen), std::memory_order_acquire);
  }

  void work() {
    for (;;) {
      const std::size_t index = claimed_.fetch_add(1, std::memory_order_relaxed);
      if (index >= chunks_) return;
      // Its slot is free once the chunk a round earlier is written.
      for (std::size_t committed = committed_.load(std::memory_order_acquire);
           index >= committed + slots_.size() && !stop_.load(std::memory_order_acquire);
           committed = committed_.load(std::memory_order_acquire)) {
        committed_.wait(committed, std::memory_order_acquire);
      }
      if (stop_.load(std::memory_order_acquire)) return;
      ChunkResult& result = slots_[index % slots_.size()];
      try {
        result.failed = false;
        decideChunk(index, result);
      } catch (const std::bad_alloc&) {
        result.failed = true;  // the one thread takes it from here
      }
      result.done.store(true, std::memory_order_release);
      result.done.notify_one();
    }
  }

  // True when every byte the chunk looked at is still the file's.
  bool intact(const ChunkResult& result) {
    return stillInFile(sys_, fd_, mapping_, mapStart_, result.readEnd) >= result.readEnd;
  }

  Outcome commitInOrder(std::uint32_t remaining) {
    off_t committedEnd = start_;
    for (std::size_t index = 0; index < chunks_ && remaining != 0; ++index) {
      ChunkResult& result = slots_[index % slots_.size()];
      waitFor([&] { return result.done.load(std::memory_order_acquire); }, result.done, false);
      if (result.failed) break;
      if (result.lines != 0) {
        if (!intact(result)) break;
        std::size_t bytes = result.used;
        off_t end = result.decidedEnd;
        if (result.lines > remaining) {
          // The count ends inside this chunk: its first `remaining` lines.
          bytes = 0;
          end = result.begin;
          for (std::uint32_t line = 0; line < remaining; ++line) {
            bytes = static_cast<std::size_t>(
                static_cast<const char*>(
                    std::memchr(result.text.get() + bytes, '\n', result.used - bytes)) -
                result.text.get() + 1);
            end = offsetOf(std::memchr(at(end), '\n',
                                       static_cast<std::size_t>(result.decidedEnd - end))) +
                  1;
          }
        }
        out_.putText(result.text.get(), bytes);
        remaining -= std::min(result.lines, remaining);
        committedEnd = end;
        if (out_.failure()) break;
      }
      if (!result.complete) break;
      result.done.store(false, std::memory_order_relaxed);
      committed_.store(index + 1, std::memory_order_release);
      committed_.notify_all();
    }
    return {committedEnd, remaining};
  }

  Sys& sys_;
  int fd_;
  const Implementation& implementation_;
  FdWriter<Sys>& out_;
  ParallelPlan plan_;
  char* mapping_ = nullptr;
  off_t mapStart_ = 0;
  off_t start_ = 0;
  off_t end_ = 0;
  std::size_t chunks_ = 0;
  std::vector<ChunkResult> slots_;
  std::atomic<std::size_t> claimed_ = 0;    // chunks handed to workers
  std::atomic<std::size_t> committed_ = 0;  // chunks written: their slots are free again
  std::atomic<bool> stop_ = false;
};

}  // namespace detail

}  // namespace cardcheck
