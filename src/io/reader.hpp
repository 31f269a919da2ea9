// The read(2) path of standard input: blocks read into one fixed buffer,
// with pending output written out first, like a stream tied to its output.
// Uses io/sys.hpp and io/writer.hpp.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <span>

#include "io/sys.hpp"
#include "io/writer.hpp"

namespace cardcheck {

// Measured on a 200 MB batch in the page cache: 1 MiB read blocks read
// fastest; smaller ones pay for more system calls, larger ones fall out of
// the cache.
inline constexpr std::size_t kInputBlock = std::size_t{1} << 20;
// What the first read of a file whose lines may go to threads asks for:
// the count.
inline constexpr std::size_t kFirstRead = 4096;

template <class Sys>
class BlockReader {
 public:
  // A regular file whose lines may go to threads has its count read first,
  // a page at a time (countFirst, see kFirstRead).
  BlockReader(Sys& sys, int fd, std::span<char> buffer, bool countFirst)
      : sys_(sys), fd_(fd), buffer_(buffer), countFirst_(countFirst) {}

  // Like a stream tied to its output: pending output is written out before
  // every read that may wait for data, so the other end of a pair of pipes
  // has each answer before it must send the next question.
  void tie(FdWriter<Sys>* output) { tied_ = output; }

  const IoFailure& failure() const { return failure_; }

  // A failure of the input met outside a read (a seek that would leave the
  // file at the wrong byte): no more is read.
  void fail(const char* operation, int error) {
    if (!failure_) failure_ = {operation, error};
  }

  // Reads the next block into the buffer as [begin, end). False at the end
  // of input, on a failure of its own, or once the tied output has failed.
  bool read(const unsigned char*& begin, const unsigned char*& end) {
    if (tied_ != nullptr && !atEnd_) {
      tied_->flush();
      if (tied_->failure()) return false;
    }
    begin = end = reinterpret_cast<const unsigned char*>(buffer_.data());
    const std::size_t size = readSize();
    if (atEnd_ || failure_) return false;
    ssize_t got = retryTransfer(sys_, fd_, POLLIN, "read", failure_,
                                [&] { return sys_.read(fd_, buffer_.data(), size); });
    if (got > 0 && checksSize_) got = keptOfFile(got);
    if (got > 0) {
      end += got;
      return true;
    }
    if (got == 0 && !failure_) atEnd_ = true;
    return false;
  }

 private:
  // The first read of a file whose lines may go to threads is for the
  // count: one page, so that the file is not first copied a whole block
  // into a buffer that is then faulted in for nothing (with threads on a
  // 20 MB batch: 0.7 ms from main to the threads' start, most of it the
  // block's 256 fresh pages). Other input is read in whole blocks.
  std::size_t readSize() {
    if (!firstRead_) return buffer_.size();
    firstRead_ = false;
    struct stat status = {};
    const bool regular = sys_.fstat(fd_, &status) == 0 && S_ISREG(status.st_mode);
    // A file whose size reads 0 with content (procfs) has no size to hold
    // its reads to.
    checksSize_ = regular && status.st_size > 0;
    return regular && countFirst_ ? std::min(buffer_.size(), kFirstRead) : buffer_.size();
  }

  // The bytes of a block just read from a regular file that the file
  // still holds: a read that races a cut of the file can come back whole,
  // with zeros from the cut on where the file never held any (Linux zeroes
  // the tail of the page or large folio after it has set the new size), so
  // the size asked after the read is below the offset it reached. Those
  // bytes are dropped and the offset set back to the file's new end, where
  // the next read finds the end, or what has been written there since.
  // The fstat and the offset asked per 1 MiB block were within the noise:
  // pinned to one CPU of an AMD Zen 5, 0.993-1.004x of the time without
  // them (200 MB uniform and 400 MB mixed batches, 31 interleaved rounds).
  ssize_t keptOfFile(ssize_t got) {
    const off_t reached = sys_.lseek(fd_, 0, SEEK_CUR);
    if (reached < 0) return got;
    const off_t held = heldUpTo(sys_, fd_, reached);
    if (held == reached) return got;
    if (sys_.lseek(fd_, held, SEEK_SET) < 0) {
      fail("seek", errno);
      return -1;
    }
    return std::max<ssize_t>(0, got - static_cast<ssize_t>(reached - held));
  }

  Sys& sys_;
  int fd_;
  std::span<char> buffer_;
  FdWriter<Sys>* tied_ = nullptr;
  bool countFirst_;
  bool firstRead_ = true;
  bool checksSize_ = false;  // a regular file with a size
  bool atEnd_ = false;
  IoFailure failure_;
};

}  // namespace cardcheck
