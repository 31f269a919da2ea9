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
#include <signal.h>
#include <sys/mman.h>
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
  int fstat(int fd, struct stat* status) { return ::fstat(fd, status); }
  void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
    return ::mmap(address, length, protection, flags, fd, offset);
  }
  int munmap(void* address, std::size_t length) { return ::munmap(address, length); }
};

// Asks for a 1 MiB pipe buffer when fd is a pipe; ignores failure.
inline void enlargePipe(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode)) {
#ifdef F_SETPIPE_SZ
    ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#endif
  }
}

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

  std::size_t space() const { return buffer_.size() - used_; }
  char* cursor() { return buffer_.data() + used_; }
  void advance(std::size_t count) { used_ += count; }
  const IoFailure& failure() const { return failure_; }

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

namespace detail {

// The window of a regular file mapped now. A file cut short while it is
// mapped makes the pages past its new end raise SIGBUS; the handler puts
// zero pages in their place so the program goes on, and the reader then
// ends the input there.
struct MappedWindow {
  static inline char* volatile begin = nullptr;
  static inline char* volatile end = nullptr;
  static inline volatile sig_atomic_t cut = 0;
  static inline std::size_t pageSize = 4096;

  static void onSigbus(int signal, siginfo_t* info, void*) {
    char* const address = static_cast<char*>(info->si_addr);
    char* const windowBegin = begin;
    char* const windowEnd = end;
    if (address >= windowBegin && address < windowEnd) {
      char* const page = windowBegin + (address - windowBegin) / pageSize * pageSize;
      if (::mmap(page, static_cast<std::size_t>(windowEnd - page), PROT_READ,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
        cut = 1;
        return;
      }
    }
    // Not a fault of ours: die of it as if no handler were there.
    ::signal(signal, SIG_DFL);
  }

  static void installHandler() {
    static const bool installed = [] {
      pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
      struct sigaction action {};
      action.sa_sigaction = onSigbus;
      action.sa_flags = SA_SIGINFO;
      sigemptyset(&action.sa_mask);
      return ::sigaction(SIGBUS, &action, nullptr) == 0;
    }();
    (void)installed;
  }
};

}  // namespace detail

// Reads fd in blocks. A regular file is mapped a window at a time when
// mapWindow is not 0, which spares the copy that read(2) makes; anything
// else is read into the fixed buffer. The unread part of the current block
// is [data(), end()).
template <class Sys>
class FdReader {
 public:
  FdReader(Sys& sys, int fd, std::span<char> buffer, std::size_t mapWindow = 0)
      : sys_(sys), fd_(fd), buffer_(buffer), mapWindow_(mapWindow) {}
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;
  ~FdReader() { unmapWindow(); }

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
    if (tied_ != nullptr && !atEnd_) {
      tied_->flush();
      if (tied_->failure()) return false;
    }
    if (mode_ == Mode::undecided) decideMode();
    if (mode_ == Mode::mapped) {
      if (mapNextWindow()) return true;
      if (mode_ == Mode::mapped) return false;  // else fall back to reading
    }
    begin_ = end_ = reinterpret_cast<const unsigned char*>(buffer_.data());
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
    if (mode_ == Mode::mapped) {
      sys_.lseek(fd_, windowOffset_ + (begin_ - windowData_), SEEK_SET);
    } else if (available() != 0) {
      sys_.lseek(fd_, -static_cast<off_t>(available()), SEEK_CUR);
    }
    begin_ = end_;
  }

 private:
  enum class Mode { undecided, mapped, read };

  void decideMode() {
    mode_ = Mode::read;
    struct stat status {};
    if (mapWindow_ == 0 || sys_.fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) return;
    const off_t offset = sys_.lseek(fd_, 0, SEEK_CUR);
    if (offset < 0) return;
    detail::MappedWindow::installHandler();
    mode_ = Mode::mapped;
    nextOffset_ = offset;
  }

  // Maps the window from the first unconsumed byte on. False at the end of
  // the file, and when the mapping fails, after which the file is read.
  bool mapNextWindow() {
    unmapWindow();
    struct stat status {};
    if (detail::MappedWindow::cut != 0 || sys_.fstat(fd_, &status) != 0 ||
        status.st_size <= nextOffset_) {
      atEnd_ = true;
      begin_ = end_ = windowData_ = nullptr;
      windowOffset_ = nextOffset_;
      return false;
    }
    const auto page = static_cast<off_t>(detail::MappedWindow::pageSize);
    const off_t mapStart = nextOffset_ / page * page;
    const auto length = static_cast<std::size_t>(
        std::min<off_t>(status.st_size - mapStart, static_cast<off_t>(mapWindow_)));
    void* mapped = sys_.mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd_, mapStart);
    if (mapped == MAP_FAILED) {
      mode_ = Mode::read;
      sys_.lseek(fd_, nextOffset_, SEEK_SET);
      return false;
    }
    mapping_ = static_cast<char*>(mapped);
    mappingLength_ = length;
    detail::MappedWindow::begin = mapping_;
    detail::MappedWindow::end = mapping_ + length;
    windowData_ = reinterpret_cast<const unsigned char*>(mapping_);
    windowOffset_ = mapStart;
    begin_ = windowData_ + (nextOffset_ - mapStart);
    end_ = windowData_ + length;
    nextOffset_ = mapStart + static_cast<off_t>(length);
    return true;
  }

  void unmapWindow() {
    if (mapping_ == nullptr) return;
    detail::MappedWindow::begin = nullptr;
    detail::MappedWindow::end = nullptr;
    sys_.munmap(mapping_, mappingLength_);
    mapping_ = nullptr;
  }

  Sys& sys_;
  int fd_;
  std::span<char> buffer_;
  std::size_t mapWindow_;
  Mode mode_ = Mode::undecided;
  const unsigned char* begin_ = nullptr;
  const unsigned char* end_ = nullptr;
  // Mapped mode: the window, the file offset of its first byte, and the
  // offset the next window starts from.
  char* mapping_ = nullptr;
  std::size_t mappingLength_ = 0;
  const unsigned char* windowData_ = nullptr;
  off_t windowOffset_ = 0;
  off_t nextOffset_ = 0;
  FdWriter<Sys>* tied_ = nullptr;
  bool atEnd_ = false;
  IoFailure failure_;
};

}  // namespace cardcheck
