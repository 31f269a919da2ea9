// The system calls the I/O code makes, behind one seam, and what every
// descriptor needs alike: the failure kept with its errno, and one retry
// rule for interrupted calls and non-blocking descriptors. Uses the standard
// library and POSIX only; knows nothing of cards.
//
// All system calls go through a `Sys` object so that tests can inject faults
// (EINTR, short transfers, EAGAIN, EIO, ENOSPC, a failed sigaction)
// deterministically. The program uses PosixSys, whose calls inline away.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

// Offsets of files past 2 GiB (and the card lines of a file past 4 GiB) must
// fit on 32-bit targets too: the build asks for 64-bit off_t everywhere.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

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
  int sigaction(int signal, const struct sigaction* action, struct sigaction* old) {
    return ::sigaction(signal, action, old);
  }
  int close(int fd) { return ::close(fd); }
};

// Asks for a 1 MiB pipe buffer when fd is a pipe; ignores failure.
inline void enlargePipe(int fd) {
  struct stat status = {};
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

// Runs transfer() (a read or a write of fd) until it moves something or
// fails for real: an interrupted call is retried, and a non-blocking
// descriptor that is not ready is waited on, neither taken for a failure.
// Returns what transfer() returned (0 is the end of input), or -1 with the
// failure recorded as `operation`.
template <class Sys, class Transfer>
ssize_t retryTransfer(Sys& sys, int fd, short events, const char* operation, IoFailure& failure,
                      Transfer transfer) {
  for (;;) {
    const ssize_t moved = transfer();
    if (moved >= 0) return moved;
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitReady(sys, fd, events)) continue;
    failure = {operation, errno};
    return -1;
  }
}

}  // namespace cardcheck
