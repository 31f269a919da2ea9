// Block input and output on file descriptors, with the manners of a good
// filter: interrupted calls are retried, a non-blocking descriptor is waited
// on rather than taken for end of input or failure, every failure is kept
// with its errno for one diagnostic, and seekable input gets its unused
// read-ahead back.
//
// All system calls go through a `Sys` object so that tests can inject faults
// (EINTR, short transfers, EAGAIN, EIO, ENOSPC) deterministically. The
// program uses PosixSys, whose calls inline away.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace cardcheck {

struct PosixSys {
  ssize_t read(int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); }
  ssize_t write(int fd, const void* buffer, std::size_t size) { return ::write(fd, buffer, size); }
  int poll(pollfd* fds, nfds_t count, int timeout) { return ::poll(fds, count, timeout); }
  off_t lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
};

// The first failure of a descriptor: which operation, and its errno.
struct IoFailure {
  const char* operation = nullptr;  // "read" or "write"; null when all went well
  int error = 0;
  explicit operator bool() const { return operation != nullptr; }
};

// Waits until fd is ready for events; false (with errno set) if poll fails.
template <class Sys>
bool waitReady(Sys& sys, int fd, short events) {
  pollfd request{fd, events, 0};
  for (;;) {
    if (sys.poll(&request, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

template <class Sys>
class FdWriter {
 public:
  FdWriter(Sys& sys, int fd, std::span<char> buffer) : sys_(sys), fd_(fd), buffer_(buffer) {}

  std::size_t pending() const { return used_; }
  std::size_t space() const { return buffer_.size() - used_; }
  char* cursor() { return buffer_.data() + used_; }
  void advance(std::size_t count) { used_ += count; }
  const IoFailure& failure() const { return failure_; }

  void put(std::string_view text) {
    if (text.size() > space()) flush();
    if (text.size() > space()) {
      // Larger than the whole buffer: write it through.
      writeAll(text.data(), text.size());
      return;
    }
    std::memcpy(cursor(), text.data(), text.size());
    used_ += text.size();
  }

  // Writes text `count` times, in blocks as large as the buffer allows.
  void putRepeated(std::string_view text, std::uint64_t count) {
    flush();
    const std::size_t perBlock = buffer_.size() / text.size();
    const std::uint64_t first = std::min<std::uint64_t>(count, perBlock);
    for (std::uint64_t i = 0; i < first; ++i) {
      std::memcpy(buffer_.data() + i * text.size(), text.data(), text.size());
    }
    while (count != 0 && !failure_) {
      const std::uint64_t now = std::min<std::uint64_t>(count, perBlock);
      writeAll(buffer_.data(), static_cast<std::size_t>(now) * text.size());
      count -= now;
    }
  }

  // Writes out everything pending. After a failure nothing more is written:
  // output past a lost block would be out of order.
  void flush() {
    if (used_ != 0) writeAll(buffer_.data(), used_);
    used_ = 0;
  }

 private:
  void writeAll(const char* data, std::size_t size) {
    while (size != 0 && !failure_) {
      const ssize_t written = sys_.write(fd_, data, size);
      if (written >= 0) {
        data += written;
        size -= static_cast<std::size_t>(written);
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!waitReady(sys_, fd_, POLLOUT)) failure_ = {"write", errno};
      } else {
        failure_ = {"write", errno};
      }
    }
  }

  Sys& sys_;
  int fd_;
  std::span<char> buffer_;
  std::size_t used_ = 0;
  IoFailure failure_;
};

// Reads fd in blocks into one fixed buffer. The unread part of the current
// block is [data(), end()).
template <class Sys>
class FdReader {
 public:
  FdReader(Sys& sys, int fd, std::span<char> buffer) : sys_(sys), fd_(fd), buffer_(buffer) {}

  // Like a stream tied to its output: pending output is written out before
  // every read that may wait for data, so the other end of a pair of pipes
  // has each answer before it must send the next question.
  void tie(FdWriter<Sys>* output) { tied_ = output; }

  const unsigned char* data() const { return begin_; }
  const unsigned char* end() const { return end_; }
  std::size_t available() const { return static_cast<std::size_t>(end_ - begin_); }
  void consume(std::size_t count) { begin_ += count; }
  void consumeTo(const unsigned char* position) { begin_ = position; }
  bool atEnd() const { return atEnd_; }
  const IoFailure& failure() const { return failure_; }

  // Replaces the (fully consumed) block with the next one. False at end of
  // input or on a failure, which are told apart by failure().
  bool refill() {
    begin_ = end_ = reinterpret_cast<const unsigned char*>(buffer_.data());
    if (tied_ != nullptr && !atEnd_) {
      tied_->flush();
      if (tied_->failure()) return false;
    }
    while (!atEnd_ && !failure_) {
      const ssize_t got = sys_.read(fd_, buffer_.data(), buffer_.size());
      if (got > 0) {
        end_ += got;
        return true;
      }
      if (got == 0) {
        atEnd_ = true;
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!waitReady(sys_, fd_, POLLIN)) failure_ = {"read", errno};
      } else {
        failure_ = {"read", errno};
      }
    }
    return false;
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

  // Leaves a seekable input's offset just past the last byte consumed, so
  // the next reader of the file starts where this one stopped. A descriptor
  // that cannot seek (pipe, terminal) keeps what was read ahead.
  void handBackUnread() {
    const std::size_t unread = available();
    if (unread != 0) sys_.lseek(fd_, -static_cast<off_t>(unread), SEEK_CUR);
    begin_ = end_;
  }

 private:
  Sys& sys_;
  int fd_;
  std::span<char> buffer_;
  const unsigned char* begin_ = nullptr;
  const unsigned char* end_ = nullptr;
  FdWriter<Sys>* tied_ = nullptr;
  bool atEnd_ = false;
  IoFailure failure_;
};

}  // namespace cardcheck
