// Standard output: verdicts gathered in one buffer and written in blocks,
// or written from where they are when large; a failed write ends all
// writing. Uses io/sys.hpp.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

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

  // Touches a byte of every page (of 4 KiB, the smallest there is) of the
  // free space, so that the first writes into it fault no page: the threads'
  // writer does so while the first chunks are decided (parallel/pipeline.hpp).
  void touchFreeSpace() {
    constexpr std::size_t kSmallestPage = 4096;
    for (std::size_t at = used_; at < buffer_.size(); at += kSmallestPage) {
      static_cast<volatile char*>(buffer_.data())[at] = 0;
    }
  }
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

  Sys& sys_;
  int fd_;
  std::span<char> buffer_;
  std::size_t used_ = 0;
  IoFailure failure_;
};

}  // namespace cardcheck
