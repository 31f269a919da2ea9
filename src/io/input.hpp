// Standard input as the driver sees it: one block of unread bytes at a
// time from read(2), and the offset of a regular file handed to the
// threads and back. Uses io/reader.hpp.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <span>

#include "io/reader.hpp"
#include "io/sys.hpp"
#include "io/writer.hpp"

namespace cardcheck {

template <class Sys>
class FdReader {
 public:
  // Where the lines of a regular file may go to threads (countFirst), its
  // count is read on its own (a page): they read at offsets from the first
  // line on.
  FdReader(Sys& sys, int fd, std::span<char> buffer, bool countFirst = false)
      : sys_(sys), fd_(fd), read_(sys, fd, buffer, countFirst) {}

  void tie(FdWriter<Sys>* output) { read_.tie(output); }

  const unsigned char* data() const { return begin_; }
  const unsigned char* end() const { return end_; }
  std::size_t available() const { return static_cast<std::size_t>(end_ - begin_); }
  void consume(std::size_t count) { begin_ += count; }
  void consumeTo(const unsigned char* position) { begin_ = position; }
  const IoFailure& failure() const { return read_.failure(); }

  // Replaces the (fully consumed) block with the next one. False at end of
  // input or on a failure, which are told apart by failure().
  bool refill() { return read_.read(begin_, end_); }

  // Next byte, or -1 at end of input (or on a failure).
  int next() {
    if (begin_ == end_ && !refill()) return -1;
    return *begin_++;
  }

  // The byte next() would return, left unread.
  int peek() {
    if (begin_ == end_ && !refill()) return -1;
    return *begin_;
  }

  // At a point of a regular file that the threads may share out: the file
  // offset of the next byte (the file's offset less what is read ahead) and
  // the file's size now, for the threads to read at offsets from there.
  // Nothing when the input is no such file.
  struct FileAhead {
    off_t offset;
    off_t size;
  };
  bool fileAhead(FileAhead& ahead) {
    struct stat status = {};
    if (sys_.fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) return false;
    const off_t offset = sys_.lseek(fd_, 0, SEEK_CUR);
    if (offset < 0) return false;
    ahead = {offset - static_cast<off_t>(available()), status.st_size};
    return true;
  }

  // Goes on from offset of the file, when the threads have used the bytes
  // before it: the file's offset is set there; a seek that fails is a
  // failure of the input, as in handBackUnread.
  void continueFrom(off_t offset) {
    if (sys_.lseek(fd_, offset, SEEK_SET) < 0) read_.fail("seek", errno);
    begin_ = end_ = nullptr;
  }

  // Leaves a seekable input's offset just past the last byte consumed, so
  // the next reader of the file starts where this one stopped. A descriptor
  // that cannot seek (pipe, terminal) keeps what was read ahead; a seek that
  // fails on one that can is a failure of the input, since the next reader
  // would start at the wrong byte.
  void handBackUnread() {
    if (available() != 0 && sys_.lseek(fd_, -static_cast<off_t>(available()), SEEK_CUR) < 0 &&
        errno != ESPIPE) {
      read_.fail("seek", errno);
    }
    begin_ = end_;
  }

 private:
  Sys& sys_;
  int fd_;
  BlockReader<Sys> read_;
  const unsigned char* begin_ = nullptr;
  const unsigned char* end_ = nullptr;
};

}  // namespace cardcheck
