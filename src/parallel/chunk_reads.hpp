// The chunks of a region of a regular file, as the pipeline takes them:
// read with positional reads, each worker reading the chunk it decides, a
// piece at a time, with the byte before it and the head of the line that
// runs past it, into a buffer of its own. A line belongs to the chunk it
// begins in. Nothing is mapped, so nothing needs giving back and no signal
// comes of a file cut meanwhile: a short read is the file's end, and the
// chunk ends there, incomplete, for the one thread to go on from; a chunk
// counts only once the file is found still as long as the bytes it used.
// Deciding one chunk is plain single-threaded work; the pipeline runs it on
// several threads at once. Uses parallel/chunk_verdicts.hpp and io/sys.hpp.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "io/sys.hpp"
#include "kernels/scan.hpp"
#include "parallel/chunk_verdicts.hpp"

namespace cardcheck::detail {

template <class Sys>
class ReadChunks {
 public:
  // Read past a chunk's end in the same call, for the head and the LF of
  // the line that runs past it: a card line with its LF fits in far less.
  // A longer line is read on a buffer at a time.
  static constexpr std::size_t kTail = 256;
  // The bytes go where the file offset would put them in a page: read(2)'s
  // copy was measured 3.3x slower with source and destination 1 to 31
  // bytes apart within a page (src/a.cpp).
  static constexpr std::size_t kAlign = 4096;
  // A chunk is read a piece at a time into a buffer that stays in the
  // worker's cache: a buffer the size of a chunk was 256 fresh pages per
  // worker, faulted in at 4.5 to 7 us each with eight threads faulting at
  // once, and as many to free at the end. A line cut by a piece's end is
  // read again with the next.
  static constexpr std::size_t kPiece = std::size_t{128} << 10;
  // Where a line start is looked for first: one is found within a line's
  // length of the chunk's start.
  static constexpr std::size_t kProbe = 512;
  // The most one reader's buffer takes: a piece, the byte before it and the
  // tail, at their place in a page, rounded to whole pages.
  static constexpr std::size_t kMostBufferBytes =
      (kPiece + 1 + kTail + kAlign + kAlign - 1) / kAlign * kAlign;

  ReadChunks(Sys& sys, int fd, std::size_t chunkBytes)
      : sys_(sys), fd_(fd), chunkBytes_(std::clamp<std::size_t>(chunkBytes, 1, kMaxScanBytes)) {}
  ReadChunks(const ReadChunks&) = delete;
  ReadChunks& operator=(const ReadChunks&) = delete;
  ~ReadChunks() { close(); }

  // The region [start, size): nothing bounds it, since nothing of it is
  // held but the chunks being decided.
  void open(off_t start, off_t size) {
    start_ = start;
    end_ = size;
  }

  // A buffer and a reader for each of `workers` workers and one for the
  // writer (endOfLines). The buffers are one allocation, each on a page
  // boundary: each freed on its own cost a TLB flush on every CPU the
  // process ran on, 0.7 ms for nine at the end of a 200 MB run on 15 CPUs.
  // Throws std::bad_alloc.
  void prepare(unsigned workers) {
    const std::size_t stride = (bufferBytes() + kAlign - 1) / kAlign * kAlign;
    buffers_ = std::make_unique_for_overwrite<unsigned char[]>((workers + 1) * stride + kAlign);
    const auto address = reinterpret_cast<std::uintptr_t>(buffers_.get());
    unsigned char* const first = buffers_.get() + (kAlign - address % kAlign) % kAlign;
    readers_.reserve(workers + 1);
    for (unsigned worker = 0; worker <= workers; ++worker) {
      readers_.push_back({first + worker * stride, fd_});
      readers_.back().descriptor = openReader(sys_, fd_);
    }
  }

  std::size_t count() const {
    const auto chunk = static_cast<off_t>(chunkBytes_);
    return static_cast<std::size_t>((end_ - start_ + chunk - 1) / chunk);
  }

  // The most lines a chunk holds: one per byte.
  std::size_t mostLines() const { return chunkBytes_; }

  // Decides the lines that begin in chunk `index` into `result`, whose bits
  // hold mostLines(), reading them with the buffer of `worker`.
  void decide(std::size_t index, const Implementation& implementation, ChunkVerdicts& result,
              unsigned worker) const {
    const Reader& reader = readers_[worker];
    const off_t low = start_ + static_cast<off_t>(index) * static_cast<off_t>(chunkBytes_);
    const off_t high = std::min(end_, low + static_cast<off_t>(chunkBytes_));
    result.clear();
    result.readEnd = low;
    off_t next = low == start_ ? start_ : lineStartIn(reader, low, high, result);
    if (next < 0) {  // inside a line begun earlier, or past the file's end
      result.begin = result.decidedEnd = result.readEnd = high;
      return;
    }
    result.begin = next;
    // The lines that end in the chunk, a piece at a time, then the one that
    // runs past it, whose head and LF the last piece reads kTail bytes past
    // the chunk for.
    const auto piece = static_cast<off_t>(pieceBytes());
    for (;;) {
      const off_t pieceEnd = std::min(high, next + piece);
      const off_t wanted =
          std::min(end_, pieceEnd + (pieceEnd == high ? static_cast<off_t>(kTail) : 0));
      const off_t had = next + static_cast<off_t>(readAt(reader, next, wanted - next));
      const Bytes bytes{reader, next};
      const off_t owned = std::min(pieceEnd, had);  // the piece's bytes that came back
      const off_t decided =
          bytes.offsetOf(result.decideLines(bytes.at(next), bytes.at(owned), implementation));
      result.readEnd = std::max(result.readEnd, owned);
      if (had < pieceEnd) {
        // A file that ends inside the chunk leaves its last line to the one
        // thread, which finds where the file now ends.
        next = decided;
        result.complete = false;
        break;
      }
      if (decided == high) {
        next = decided;
        break;
      }
      if (decided != next && pieceEnd != high) {
        next = decided;  // the line the piece cuts begins the next piece
        continue;
      }
      // A line that runs past the chunk, or past a piece of it: its LF is
      // looked for further on.
      next = decided;
      decideLastLine(reader, bytes, next, pieceEnd, had, wanted, result);
      if (!result.complete || next >= high) break;
    }
    result.decidedEnd = next;
  }

  // True when the file, asked after the reads, is still at least `until`
  // long: a short read already ended its chunk, but a read that races a
  // cut can also come back whole, with zeros past the cut (heldUpTo).
  // Otherwise the one thread goes on from the last chunk written.
  bool confirmed(off_t until) const { return heldUpTo(sys_, fd_, until) >= until; }

  // Where the first `lines` lines of a decided chunk end in the file, read
  // again with the writer's buffer: the worker's has moved on. All but the
  // chunk's last line end inside it. False when the file is found cut
  // meanwhile.
  bool endOfLines(const ChunkVerdicts& result, std::uint32_t lines, off_t& end) const {
    const Reader& reader = readers_.back();
    end = result.begin;
    std::uint32_t line = 0;
    // A buffer at a time from where the LFs are looked for next.
    for (off_t from = result.begin; line < lines;) {
      const off_t wanted = std::min(result.decidedEnd, from + static_cast<off_t>(readBytes()));
      if (wanted <= from) return false;
      const off_t had = from + static_cast<off_t>(readAt(reader, from, wanted - from));
      if (had == from) return false;
      const Bytes bytes{reader, from};
      for (off_t at = from; line < lines; ++line) {
        const void* lf = std::memchr(bytes.at(at), '\n', static_cast<std::size_t>(had - at));
        if (lf == nullptr) break;
        at = end = bytes.offsetOf(static_cast<const unsigned char*>(lf)) + 1;
      }
      from = had;
    }
    return true;
  }

  // Once the workers are joined.
  void close() {
    for (const Reader& reader : readers_) closeReader(sys_, fd_, reader.descriptor);
    readers_.clear();
    buffers_.reset();
  }

 private:
  struct Reader {
    unsigned char* buffer;  // bufferBytes() of buffers_
    int descriptor;         // for this reader's positional reads
  };

  // A read's bytes in a reader's buffer: file offset `from` at its place
  // in a page.
  struct Bytes {
    unsigned char* base;
    off_t from;
    Bytes(const Reader& reader, off_t first) : base(placeOf(reader, first)), from(first) {}
    unsigned char* at(off_t offset) const { return base + (offset - from); }
    off_t offsetOf(const unsigned char* position) const { return from + (position - base); }
  };

  // A piece, the byte before it and the tail, at their place in a page.
  std::size_t bufferBytes() const { return readBytes() + kAlign; }
  std::size_t readBytes() const { return pieceBytes() + 1 + kTail; }
  std::size_t pieceBytes() const { return std::min(chunkBytes_, kPiece); }

  static unsigned char* placeOf(const Reader& reader, off_t offset) {
    return reader.buffer + static_cast<std::size_t>(offset % static_cast<off_t>(kAlign));
  }

  // Reads `size` bytes (at most readBytes()) of the file from `offset` into
  // the reader's buffer at their place; how many came back. Fewer is the
  // file's end, or a read that failed (EIO): either way the chunk ends
  // there, and the one thread's read(2) then finds the end, or fails as it
  // would have alone.
  std::size_t readAt(const Reader& reader, off_t offset, off_t size) const {
    unsigned char* const to = placeOf(reader, offset);
    const auto wanted = static_cast<std::size_t>(size);
    std::size_t got = 0;
    while (got < wanted) {
      const ssize_t now =
          sys_.pread(reader.descriptor, to + got, wanted - got, offset + static_cast<off_t>(got));
      if (now < 0 && errno == EINTR) continue;
      if (now <= 0) break;
      got += static_cast<std::size_t>(now);
    }
    return got;
  }

  // The first line start (a byte after an LF) in [low, high), looked for
  // from the byte before low, a little first and then a piece at a time;
  // -1 when there is none, and the chunk incomplete when the file ends
  // first.
  off_t lineStartIn(const Reader& reader, off_t low, off_t high, ChunkVerdicts& result) const {
    auto size = static_cast<off_t>(std::min(kProbe, pieceBytes()));
    for (off_t from = low - 1; from < high; size = static_cast<off_t>(pieceBytes())) {
      const off_t wanted = std::min(high - from, size);
      const auto got = static_cast<off_t>(readAt(reader, from, wanted));
      const Bytes bytes{reader, from};
      const void* lf = std::memchr(bytes.at(from), '\n', static_cast<std::size_t>(got));
      result.readEnd = std::max(result.readEnd, from + got);
      if (lf != nullptr) {
        const off_t begin = bytes.offsetOf(static_cast<const unsigned char*>(lf)) + 1;
        return begin < high ? begin : -1;
      }
      if (got < wanted) {
        result.complete = false;
        return -1;
      }
      from += got;
    }
    return -1;
  }

  // The line at `next`, which begins in the chunk and ends past `high`, the
  // chunk's end or a piece's: its LF is looked for in what was read past
  // high, then in reads further on into the same buffer, whose piece is
  // decided by then, so that a line of any length takes no more memory than
  // a piece. Moves `next` past it, or leaves the chunk incomplete when the
  // file or the region ends first.
  void decideLastLine(const Reader& reader, const Bytes& bytes, off_t& next, off_t high, off_t had,
                      off_t wanted, ChunkVerdicts& result) const {
    unsigned char head[kReadWidth];
    const auto width =
        static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(kReadWidth), had - next));
    std::memcpy(head, bytes.at(next), width);
    const void* lf = std::memchr(bytes.at(high), '\n', static_cast<std::size_t>(had - high));
    off_t lfAt = lf != nullptr ? bytes.offsetOf(static_cast<const unsigned char*>(lf)) : -1;
    off_t from = had;
    bool ended = had < wanted;  // a short read: the file ends there
    while (lfAt < 0 && !ended && from < end_) {
      const off_t size = std::min<off_t>(end_ - from, static_cast<off_t>(readBytes()));
      const std::size_t got = readAt(reader, from, size);
      const Bytes more{reader, from};
      lf = std::memchr(more.at(from), '\n', got);
      if (lf != nullptr) lfAt = more.offsetOf(static_cast<const unsigned char*>(lf));
      ended = static_cast<off_t>(got) < size;
      from += static_cast<off_t>(got);
    }
    const off_t headEnd = next + static_cast<off_t>(width);
    if (lfAt < 0) {
      result.readEnd = std::max(from, headEnd);
      result.complete = false;
      return;
    }
    result.decideLine(head, static_cast<std::size_t>(lfAt - next));
    next = lfAt + 1;
    result.readEnd = std::max(lfAt + 1, headEnd);
  }

  Sys& sys_;
  int fd_;
  std::size_t chunkBytes_;
  off_t start_ = 0;
  off_t end_ = 0;
  // Each worker's, then the writer's: no two threads share one.
  std::vector<Reader> readers_;
  std::unique_ptr<unsigned char[]> buffers_;
};

}  // namespace cardcheck::detail
