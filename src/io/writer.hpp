// Standard output: verdicts gathered in one buffer and written in blocks,
// or written from where they are when large, or, into a pipe, handed to it
// by reference; a failed write ends all writing. Uses io/sys.hpp and
// io/spliced.hpp.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "io/spliced.hpp"
#include "io/sys.hpp"

namespace cardcheck {

// The program's output block.
inline constexpr std::size_t kOutputBlock = std::size_t{512} << 10;

template <class Sys>
class FdWriter {
 public:
  FdWriter(Sys& sys, int fd, std::span<char> buffer) : sys_(sys), fd_(fd), buffer_(buffer) {}

  std::size_t space() const { return buffer_.size() - used_; }
  char* cursor() { return buffer_.data() + used_; }
  void advance(std::size_t count) { used_ += count; }
  const IoFailure& failure() const { return failure_; }

  // Writes text of any length after what is pending: copied when it is
  // small enough to share a write, written from where it is when not.
  void putText(const char* text, std::size_t size) {
    if (size <= space() && size < buffer_.size() / 4) {
      std::memcpy(cursor(), text, size);
      advance(size);
      return;
    }
    flush();
    writeAll(text, size);
  }

  // Writes text as putText does, but into a pipe, with a seam that can
  // (io/spliced.hpp), the whole pages of a large text are handed to the
  // pipe instead of copied: what is pending is written first, so the order
  // holds, and the text's memory then reads as zeros where they were. The
  // caller may write that memory again unless this returns false: then
  // pages the pipe reads could not be replaced, and the memory must never
  // be written again. After a vmsplice fails for any reason but EPIPE, or
  // a replacement does, everything is copied for the rest of the run.
  bool putTextGivingPages(char* text, std::size_t size) {
#if CARDCHECK_BACKEND_LINUX
    if constexpr (GivesPages<Sys>) {
      // The whole pages inside the text: [head, head + pages).
      const std::size_t page = pageBytes();
      const auto address = reinterpret_cast<std::uintptr_t>(text);
      const std::size_t head = (page - address % page) % page;
      const std::size_t pages =
          size >= head + kMinGivenBytes ? size - head - (address + size) % page : 0;
      if (pages >= kMinGivenBytes && givingPages()) {
        putText(text, head);
        flush();
        if (failure_) return true;
        char* const first = text + head;
        bool refused = false;
        const std::size_t given = givePages(sys_, fd_, first, pages, failure_, refused);
        if (refused) {
          toPipe_ = Pipe::no;
          writeAll(first + given, pages - given);
        }
        putText(first + pages, size - head - pages);
        if (given != 0 && !replacePages(sys_, first, given)) {
          toPipe_ = Pipe::no;
          return false;
        }
        return true;
      }
    }
#endif
    putText(text, size);
    return true;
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

  // Flushes and closes the descriptor: a network file system may report a
  // deferred write error only here. A descriptor that was never open is no
  // failure when nothing had to be written to it (any write would have
  // failed already), and Linux closes the descriptor even when close is
  // interrupted.
  void close() {
    flush();
    if (failure_) return;
    if (sys_.close(fd_) != 0 && errno != EBADF && errno != EINTR) failure_ = {"write", errno};
  }

 private:
  void writeAll(const char* data, std::size_t size) {
    while (size != 0 && !failure_) {
      const ssize_t written = retryTransfer(sys_, fd_, POLLOUT, "write", failure_,
                                            [&] { return sys_.write(fd_, data, size); });
      if (written < 0) return;
      data += written;
      size -= static_cast<std::size_t>(written);
    }
  }

#if CARDCHECK_BACKEND_LINUX
  // Whether pages may go to the descriptor: a pipe (or FIFO), asked once.
  bool givingPages() {
    if (toPipe_ == Pipe::unknown) {
      struct stat status = {};
      toPipe_ = sys_.fstat(fd_, &status) == 0 && S_ISFIFO(status.st_mode) ? Pipe::yes : Pipe::no;
    }
    return toPipe_ == Pipe::yes;
  }

  enum class Pipe : unsigned char { unknown, yes, no };
  Pipe toPipe_ = Pipe::unknown;
#endif

  Sys& sys_;
  int fd_;
  std::span<char> buffer_;
  std::size_t used_ = 0;
  IoFailure failure_;
};

}  // namespace cardcheck
