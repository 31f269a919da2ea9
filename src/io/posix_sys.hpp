// The POSIX backend's system calls (Linux and generic POSIX, as
// io/platform.hpp chooses) and its standard streams: descriptors 0, 1 and
// 2. The enlarged pipes are Linux's alone.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

#include "io/platform.hpp"

namespace cardcheck {

// The seam's types, named alike on every backend.
using ::nfds_t;
using ::pollfd;

struct PosixSys {
  ssize_t read(int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); }
  ssize_t write(int fd, const void* buffer, std::size_t size) { return ::write(fd, buffer, size); }
  int poll(pollfd* fds, nfds_t count, int timeout) { return ::poll(fds, count, timeout); }
  // The threads' reads of their chunks (parallel/chunk_reads.hpp): any
  // number of threads may read one descriptor at once, and none moves its
  // offset.
  ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) {
    return ::pread(fd, buffer, size, offset);
  }
  off_t lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
  int fstat(int fd, struct stat* status) { return ::fstat(fd, status); }
  int close(int fd) { return ::close(fd); }
};

using SystemSys = PosixSys;
inline constexpr int kStandardInput = STDIN_FILENO;
inline constexpr int kStandardOutput = STDOUT_FILENO;

// Asks for a 1 MiB pipe buffer when fd is a pipe; ignores failure.
inline void enlargePipe(int fd) {
#if CARDCHECK_BACKEND_LINUX && defined(F_SETPIPE_SZ)
  struct stat status = {};
  if (::fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode)) {
    ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  }
#else
  (void)fd;  // F_SETPIPE_SZ is Linux's; other systems size their pipes themselves
#endif
}

inline void prepareStandardStreams() {
  // Through a pipe, the default 64 KiB pipe buffer dominates: every 64 KiB
  // of verdicts costs a pair of context switches. A larger buffer took the
  // piped run from about 7x to about 2x the time of `wc -l`. Failure only
  // costs speed.
  enlargePipe(STDOUT_FILENO);
  // A pipe on standard input hands out 64 KiB per read unless enlarged.
  enlargePipe(STDIN_FILENO);
}

// Writes the one line that names a failure; nothing is left to do if even
// that fails.
inline void writeStandardError(const char* text, std::size_t size) {
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, text, size);
}

}  // namespace cardcheck
