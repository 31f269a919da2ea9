// Block input and output on file descriptors, with the manners of a good
// filter: interrupted calls are retried, a non-blocking descriptor is waited
// on rather than taken for end of input or failure, every failure is kept
// with its errno for one diagnostic, and seekable input gets its unused
// read-ahead back. Uses the standard library and POSIX only; knows nothing
// of cards.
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
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace cardcheck {

// The program's block sizes. Measured on a 200 MB batch in the page cache:
// 1 MiB read blocks read fastest; smaller ones pay for more system calls,
// larger ones fall out of the cache.
inline constexpr std::size_t kInputBlock = std::size_t{1} << 20;
inline constexpr std::size_t kOutputBlock = std::size_t{512} << 10;
// Regular files are mapped this much at a time: mapped pages count as
// resident, so the window bounds the memory a large file takes.
inline constexpr std::size_t kMapWindow = std::size_t{2} << 20;
// What the first read of a file that may be mapped asks for: the count.
inline constexpr std::size_t kFirstRead = 4096;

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
  int close(int fd) { return ::close(fd); }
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
// mapped (or a disk that fails under it) makes the pages concerned raise
// SIGBUS. The handler puts zero pages in their place, from the first such
// page to the end of the window, and records where that was; the reader
// then throws away what was decided from the window since its last check
// and takes the rest of the file through read(2), which tells the end of
// the file from an I/O error.
struct MappedWindow {
  static inline char* volatile begin = nullptr;
  static inline char* volatile end = nullptr;
  // The first page that faulted, or null. Any thread may fault; the atomic
  // is lock-free, so the handler may use it.
  static inline std::atomic<char*> fault = nullptr;
  static inline std::size_t pageSize = 4096;

  // Zero pages in place of [page, page + length). Other threads may be
  // reading them: they see the file's bytes or zeros, and what they decided
  // is thrown away. ThreadSanitizer would take the mapping for a write that
  // races those reads, so its build goes past its interceptor.
  static bool zeroPages(char* page, std::size_t length) {
    constexpr int kFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED;
#if defined(__SANITIZE_THREAD__) && defined(__x86_64__)
    return ::syscall(SYS_mmap, page, length, PROT_READ, kFlags, -1, 0) != -1;
#else
    return ::mmap(page, length, PROT_READ, kFlags, -1, 0) != MAP_FAILED;
#endif
  }

  static void onSigbus(int signal, siginfo_t* info, void*) {
    char* const address = static_cast<char*>(info->si_addr);
    char* const windowBegin = begin;
    char* const windowEnd = end;
    char* page = nullptr;
    if (address >= windowBegin && address < windowEnd) {
      const auto into = static_cast<std::size_t>(address - windowBegin);
      page = windowBegin + into / pageSize * pageSize;
    } else if (windowBegin != nullptr) {
      // An address that cannot be placed (qemu-user reports garbage on
      // s390x): the whole window is given up, and read(2) goes on from where
      // the reader stands. Another thread's fault from before may still
      // arrive; a fault that is not the window's comes back on the same
      // thread at the same address, and the third time kills.
      thread_local const char* lastWindow = nullptr;
      thread_local const char* lastAddress = nullptr;
      thread_local int repeats = 0;
      repeats = windowBegin == lastWindow && address == lastAddress ? repeats + 1 : 0;
      lastWindow = windowBegin;
      lastAddress = address;
      if (repeats < 2) page = windowBegin;
    }
    if (page != nullptr) {
      // Recorded before the zero pages go in: a thread that reads them and
      // hands its chunk on cannot have it checked before the record exists.
      char* earlier = fault.load();
      while ((earlier == nullptr || page < earlier) &&
             !fault.compare_exchange_weak(earlier, page)) {
      }
      if (zeroPages(page, static_cast<std::size_t>(windowEnd - page))) return;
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

// Of the bytes of a mapped window up to file offset `until`, the end of
// those still the file's: no fault recorded before them, and the file
// still that long (a failed fstat says nothing against them). Mapping
// starts at file offset `offset`.
template <class Sys>
off_t stillInFile(Sys& sys, int fd, const char* mapping, off_t offset, off_t until) {
  const char* fault = MappedWindow::fault.load();
  if (fault != nullptr) until = std::min(until, offset + (fault - mapping));
  struct stat status {};
  if (sys.fstat(fd, &status) == 0) until = std::min(until, status.st_size);
  return until;
}

}  // namespace detail

// Reads fd in blocks into the fixed buffer. Once mapping is allowed, a
// regular file is mapped a window at a time when mapWindow is not 0, which
// spares the copy that read(2) makes. The unread part of the current block
// is [data(), end()).
//
// A file's size is only a hint: whatever lies past the size seen when a
// window is mapped (procfs files report 0, a file may grow) is read with
// read(2), and only bytes that are in the file reach the caller. Bytes of a
// mapped window can vanish while they are used, so a caller keeps what it
// decided from a block only once intact() confirms the block.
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

  // From the next refill on, a regular file may be mapped. Until then it is
  // read, so what comes before (the count) never needs the check of intact().
  void allowMapping() { mappingAllowed_ = mapWindow_ != 0; }

  const unsigned char* data() const { return begin_; }
  const unsigned char* end() const { return end_; }
  std::size_t available() const { return static_cast<std::size_t>(end_ - begin_); }
  void consume(std::size_t count) { begin_ += count; }
  void consumeTo(const unsigned char* position) { begin_ = position; }
  const IoFailure& failure() const { return failure_; }

  // True when every byte of [data(), end()) still is what the file holds.
  // False when part of a mapped window has gone (the file was cut, or a
  // page could not be read): the block then ends where the file's bytes
  // end, whatever was decided from it since the last check must be decided
  // again, and the rest of the file is left to read(2).
  bool intact() { return mode_ != Mode::mapped || windowIntact(); }

  // Replaces the (fully consumed) block with the next one. False at end of
  // input or on a failure, which are told apart by failure().
  bool refill() {
    if (mappingAllowed_ && mode_ == Mode::read && !mappingTried_) decideMode();
    // A mapped window cannot wait, so output is only flushed before reads.
    if (mode_ == Mode::mapped && mapNextWindow()) return true;
    if (tied_ != nullptr && !atEnd_) {
      tied_->flush();
      if (tied_->failure()) return false;
    }
    begin_ = end_ = reinterpret_cast<const unsigned char*>(buffer_.data());
    const std::size_t size = readSize();
    while (!atEnd_ && !failure_) {
      const ssize_t got = sys_.read(fd_, buffer_.data(), size);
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

  // At a point of a regular file that may be mapped (anywhere in a mapped
  // window, or at the end of a block read): the file offset of the next
  // byte and the file's size now, for another reader to take over from
  // there. Nothing when the input is no such file, or when the rest must be
  // read (a window was cut).
  struct FileAhead {
    off_t offset;
    off_t size;
  };
  bool fileAhead(FileAhead& ahead) {
    if (!mappingAllowed_) return false;
    if (mode_ == Mode::read) {
      if (available() != 0 || mappingTried_) return false;
      decideMode();
    }
    struct stat status {};
    if (mode_ != Mode::mapped || readAfterWindow_ || sys_.fstat(fd_, &status) != 0) return false;
    ahead = {mapping_ != nullptr ? fileOffset(begin_) : nextOffset_, status.st_size};
    return true;
  }

  // Goes on from offset of a mapped file, when another reader has used the
  // bytes before it (the parallel layer).
  void continueFrom(off_t offset) {
    unmapWindow();
    begin_ = end_ = windowData_ = nullptr;
    windowOffset_ = nextOffset_ = offset;
  }

  // Leaves a seekable input's offset just past the last byte consumed, so
  // the next reader of the file starts where this one stopped. A descriptor
  // that cannot seek (pipe, terminal) keeps what was read ahead.
  void handBackUnread() {
    if (mode_ == Mode::mapped) {
      sys_.lseek(fd_, fileOffset(begin_), SEEK_SET);
    } else if (available() != 0) {
      sys_.lseek(fd_, -static_cast<off_t>(available()), SEEK_CUR);
    }
    begin_ = end_;
  }

 private:
  enum class Mode { read, mapped };

  // The first read of a file that may be mapped is for the count: one page,
  // so that the file is not first copied a whole block into a buffer that
  // is then faulted in for nothing. Other input is read in whole blocks.
  std::size_t readSize() {
    if (!firstRead_) return buffer_.size();
    firstRead_ = false;
    struct stat status {};
    if (mapWindow_ != 0 && sys_.fstat(fd_, &status) == 0 && S_ISREG(status.st_mode)) {
      return std::min(buffer_.size(), kFirstRead);
    }
    return buffer_.size();
  }

  void decideMode() {
    mappingTried_ = true;
    struct stat status {};
    if (sys_.fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) return;
    const off_t offset = sys_.lseek(fd_, 0, SEEK_CUR);
    if (offset < 0) return;
    detail::MappedWindow::installHandler();
    mode_ = Mode::mapped;
    nextOffset_ = offset;
  }

  off_t fileOffset(const unsigned char* position) const {
    return windowOffset_ + (position - windowData_);
  }

  // Maps the window from the first unconsumed byte on. False when there is
  // nothing more to map (the size seen says so, the window was cut, or the
  // mapping fails): the file is then read from that byte on.
  bool mapNextWindow() {
    unmapWindow();
    struct stat status {};
    if (readAfterWindow_ || sys_.fstat(fd_, &status) != 0 || status.st_size <= nextOffset_) {
      return switchToReading();
    }
    const auto page = static_cast<off_t>(detail::MappedWindow::pageSize);
    const off_t mapStart = nextOffset_ / page * page;
    const auto length = static_cast<std::size_t>(
        std::min<off_t>(status.st_size - mapStart, static_cast<off_t>(mapWindow_)));
    // No MAP_POPULATE: it spins for minutes on a page that fails to read,
    // and faulting pages in as they are used measured faster anyway.
    void* mapped = sys_.mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd_, mapStart);
    if (mapped == MAP_FAILED) return switchToReading();
    mapping_ = static_cast<char*>(mapped);
    mappingLength_ = length;
    detail::MappedWindow::fault = nullptr;
    detail::MappedWindow::begin = mapping_;
    detail::MappedWindow::end = mapping_ + length;
    windowData_ = reinterpret_cast<const unsigned char*>(mapping_);
    windowOffset_ = mapStart;
    begin_ = windowData_ + (nextOffset_ - mapStart);
    end_ = windowData_ + length;
    nextOffset_ = mapStart + static_cast<off_t>(length);
    return true;
  }

  bool switchToReading() {
    mode_ = Mode::read;
    sys_.lseek(fd_, nextOffset_, SEEK_SET);
    return false;
  }

  bool windowIntact() {
    const off_t there = detail::stillInFile(sys_, fd_, mapping_, windowOffset_, fileOffset(end_));
    if (there >= fileOffset(end_)) return true;
    end_ = std::max(windowData_ + std::max<off_t>(there - windowOffset_, 0), begin_);
    nextOffset_ = fileOffset(end_);
    readAfterWindow_ = true;
    return false;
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
  Mode mode_ = Mode::read;
  bool mappingAllowed_ = false;
  bool mappingTried_ = false;
  const unsigned char* begin_ = nullptr;
  const unsigned char* end_ = nullptr;
  // Mapped mode: the window, the file offset of its first byte, and the
  // offset the next window (or read) starts from.
  char* mapping_ = nullptr;
  std::size_t mappingLength_ = 0;
  const unsigned char* windowData_ = nullptr;
  off_t windowOffset_ = 0;
  off_t nextOffset_ = 0;
  bool readAfterWindow_ = false;
  FdWriter<Sys>* tied_ = nullptr;
  bool atEnd_ = false;
  bool firstRead_ = true;
  IoFailure failure_;
};

}  // namespace cardcheck
