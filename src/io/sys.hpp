// The system calls the I/O code makes, behind one seam, and what every
// descriptor needs alike: the failure kept with its errno, and one retry
// rule for interrupted calls and non-blocking descriptors. Knows nothing of
// cards.
//
// All system calls go through a `Sys` object so that tests can inject faults
// (EINTR, short transfers, EAGAIN, EIO, ENOSPC, a failed sigaction)
// deterministically. The program uses its backend's SystemSys (PosixSys or
// WindowsSys, as io/platform.hpp chooses), whose calls inline away; every
// backend names its failures with errno values, so that the code above the
// seam is one.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

#include "io/platform.hpp"

#if CARDCHECK_BACKEND_WINDOWS
#include "io/windows_sys.hpp"
#else
#include "io/posix_sys.hpp"
#endif

// Offsets of files past 2 GiB (and the card lines of a file past 4 GiB) must
// fit on 32-bit targets too: the build asks for 64-bit off_t everywhere.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace cardcheck {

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

// A descriptor of fd's file for one thread's positional reads, given back
// with closeReader: fd itself, unless the seam opens one of its own for each
// reader (WindowsSys::reopenForReading says why).
template <class Sys>
int openReader(Sys& sys, int fd) {
  if constexpr (requires { sys.reopenForReading(fd); }) {
    return sys.reopenForReading(fd);
  } else {
    return fd;
  }
}

template <class Sys>
void closeReader(Sys& sys, int fd, int reader) {
  if constexpr (requires { sys.closeReopened(reader); }) {
    if (reader != fd) sys.closeReopened(reader);
  }
}

// Of a file's bytes before offset `until`, the end of those it still holds,
// asked of the file now: `until`, or its size where that is less. A read
// that raced a cut may have returned bytes past the new end (zeros Linux
// put there), and a mapping's pages past it are gone; a truncate sets the
// size first, so a size asked afterwards shows it. A failed fstat says
// nothing against the bytes.
template <class Sys>
off_t heldUpTo(Sys& sys, int fd, off_t until) {
  struct stat status = {};
  if (sys.fstat(fd, &status) == 0 && status.st_size < until) return status.st_size;
  return until;
}

}  // namespace cardcheck
