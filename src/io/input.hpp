// Standard input as the driver sees it: one block of unread bytes at a
// time, from read(2) or, for a regular file once its count is read, from
// mapped windows. Uses io/reader.hpp and io/mapped.hpp (io/unmapped.hpp on
// a backend that maps nothing).
//
// A file's size is only a hint: whatever lies past the size seen when a
// window is mapped (procfs files report 0, a file may grow) is read with
// read(2), and only bytes that are in the file reach the caller. Bytes of a
// mapped window can vanish while they are used, so a caller keeps what it
// decided from a block only once confirmOrTrim() confirms the block.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>

#include "io/platform.hpp"
#include "io/reader.hpp"
#include "io/sys.hpp"
#include "io/writer.hpp"

#if CARDCHECK_MAPS_FILES
#include "io/mapped.hpp"
#else
#include "io/unmapped.hpp"
#endif

namespace cardcheck {

template <class Sys>
class FdReader {
 public:
  // A regular file is mapped mapWindow bytes at a time once mapping is
  // allowed (never when mapWindow is 0). Its count is read on its own (a
  // page) where it may be mapped, or where its lines may go to threads
  // (countFirst): they read at offsets from the first line on.
  FdReader(Sys& sys, int fd, std::span<char> buffer, std::size_t mapWindow = 0,
           bool countFirst = false)
      : sys_(sys),
        fd_(fd),
        mapWindow_(mapWindow),
        read_(sys, fd, buffer, mapWindow != 0 || countFirst),
        windows_(sys, fd, mapWindow) {}

  void tie(FdWriter<Sys>* output) { read_.tie(output); }

  // From the next refill on, a regular file may be mapped. Until then it is
  // read, so what comes before (the count) never needs confirming.
  void allowMapping() {
    if (source_ == Source::countRead && mapWindow_ != 0) source_ = Source::undecided;
  }

  const unsigned char* data() const { return begin_; }
  const unsigned char* end() const { return end_; }
  std::size_t available() const { return static_cast<std::size_t>(end_ - begin_); }
  void consume(std::size_t count) { begin_ += count; }
  void consumeTo(const unsigned char* position) { begin_ = position; }
  const IoFailure& failure() const { return read_.failure(); }

  // True when every byte of [data(), end()) still is what the file holds.
  // Otherwise part of a mapped window has gone (the file was cut, or a page
  // could not be read): the block is trimmed to where the file's bytes end,
  // whatever was decided from it since the last confirmation must be decided
  // again, and the rest of the file is left to read(2).
  bool confirmOrTrim() { return source_ != Source::mapped || windows_.confirmOrTrim(begin_, end_); }

  // Replaces the (fully consumed) block with the next one. False at end of
  // input or on a failure, which are told apart by failure().
  bool refill() {
    if (source_ == Source::undecided) decideSource();
    // A mapped window cannot wait, so output is only flushed before reads.
    if (source_ == Source::mapped) {
      if (windows_.mapNext(begin_, end_)) return true;
      switchToReading();
    }
    return read_.read(begin_, end_);
  }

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

  // At a point of a regular file that the threads may share out (anywhere
  // in a mapped window, or in a block read where nothing is to be mapped):
  // the file offset of the next byte, the file's size now, and whether the
  // file is mapped (the threads then map the rest; otherwise they read it
  // at offsets), for another reader to take over from there. Nothing when
  // the input is no such file, or when the rest must be read (a window was
  // cut, or the mapping failed).
  struct FileAhead {
    off_t offset;
    off_t size;
    bool mapped;
  };
  bool fileAhead(FileAhead& ahead) {
    if (source_ == Source::undecided && available() == 0) decideSource();
    struct stat status = {};
    if (source_ == Source::mapped) {
      if (windows_.cut() || sys_.fstat(fd_, &status) != 0) return false;
      ahead = {windows_.offsetOf(begin_), status.st_size, true};
      return true;
    }
    // Read with read(2), where the file is not to be mapped (a mapping
    // that failed reads on alone): the threads read at offsets, and the
    // next byte is the file's offset less what is read ahead.
    if (mapWindow_ != 0 || sys_.fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
      return false;
    }
    const off_t offset = sys_.lseek(fd_, 0, SEEK_CUR);
    if (offset < 0) return false;
    ahead = {offset - static_cast<off_t>(available()), status.st_size, false};
    return true;
  }

  // Goes on from offset of the file, when another reader has used the
  // bytes before it (the parallel layer). Where the threads read at
  // offsets, the file's offset is set there; a seek that fails is a failure
  // of the input, as in handBackUnread.
  void continueFrom(off_t offset) {
    if (source_ == Source::mapped) {
      windows_.restartAt(offset);
    } else if (sys_.lseek(fd_, offset, SEEK_SET) < 0) {
      read_.fail("seek", errno);
    }
    begin_ = end_ = nullptr;
  }

  // Leaves a seekable input's offset just past the last byte consumed, so
  // the next reader of the file starts where this one stopped. A descriptor
  // that cannot seek (pipe, terminal) keeps what was read ahead; a seek that
  // fails on one that can is a failure of the input, since the next reader
  // would start at the wrong byte.
  void handBackUnread() {
    off_t result = 0;
    if (source_ == Source::mapped) {
      result = sys_.lseek(fd_, windows_.offsetOf(begin_), SEEK_SET);
    } else if (available() != 0) {
      result = sys_.lseek(fd_, -static_cast<off_t>(available()), SEEK_CUR);
    }
    if (result < 0 && errno != ESPIPE) read_.fail("seek", errno);
    begin_ = end_;
  }

 private:
  // Where blocks come from. A file is read until its count is read
  // (countRead); then, once, it is looked at (undecided): a regular file
  // that can be mapped is mapped from there on, until the size seen ends
  // or the file is cut, and the rest is read (read).
  enum class Source : std::uint8_t { countRead, undecided, mapped, read };

  void decideSource() {
    source_ = Source::read;
    struct stat status = {};
    if (sys_.fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) return;
    const off_t offset = sys_.lseek(fd_, 0, SEEK_CUR);
    if (offset < 0 || !windows_.startAt(offset)) return;
    source_ = Source::mapped;
    // The block read so far is used up: the next byte is the file's offset.
    begin_ = end_ = nullptr;
  }

  // read(2) goes on where the mapping ended; from anywhere else it would
  // decide lines again, or skip them.
  void switchToReading() {
    source_ = Source::read;
    if (sys_.lseek(fd_, windows_.resumeOffset(), SEEK_SET) < 0) read_.fail("seek", errno);
  }

  Sys& sys_;
  int fd_;
  std::size_t mapWindow_;
  BlockReader<Sys> read_;
  MappedWindows<Sys> windows_;
  Source source_ = Source::countRead;
  const unsigned char* begin_ = nullptr;
  const unsigned char* end_ = nullptr;
};

}  // namespace cardcheck
