// The Windows backend's system calls and its standard streams: the
// standard handles read and written with ReadFile and WriteFile, behind the
// same seam as POSIX descriptors (0, 1 and 2 stand for the standard
// handles), with each failure named by the errno value POSIX gives it.
//
// Not the CRT's _read and _write: in text mode they turn CR LF into LF and
// end the input at a Ctrl-Z, and its binary mode is one _setmode away from
// that. ReadFile and WriteFile move the bytes as they are, from a console,
// a pipe or a file alike. Nothing is mapped: the threads read a large file
// at offsets (pread, io/platform.hpp).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>

namespace cardcheck {

// The seam's types, named as POSIX names them. Only a handle that was made
// non-blocking (a pipe in PIPE_NOWAIT mode) is ever waited on.
struct pollfd {
  int fd;
  short events;
  short revents;
};
using nfds_t = unsigned long;
inline constexpr short POLLIN = 0x0001;
inline constexpr short POLLOUT = 0x0004;

namespace detail {

// The errno value that names a failed Win32 transfer, as POSIX names the
// same failure, so that the message is the one Linux prints.
inline int errnoOfWin32(DWORD error, bool writing) {
  switch (error) {
    case ERROR_BROKEN_PIPE:
    case ERROR_PIPE_NOT_CONNECTED:
      return EPIPE;
    case ERROR_NO_DATA:
      // A write finds the pipe's reader gone; a read finds a pipe in
      // PIPE_NOWAIT mode empty.
      return writing ? EPIPE : EAGAIN;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_HANDLE:
    case ERROR_ACCESS_DENIED:  // a handle opened for the other direction only
      return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NOT_ENOUGH_QUOTA:
    case ERROR_WORKING_SET_QUOTA:
      return ENOMEM;
    case ERROR_OPERATION_ABORTED:  // CancelSynchronousIo: retried as EINTR is
      return EINTR;
    case ERROR_NEGATIVE_SEEK:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_INVALID_FUNCTION:  // ReadFile on a directory
      return writing ? EIO : EISDIR;
    default:
      return EIO;
  }
}

// One transfer asks for at most this much: ReadFile and WriteFile count in
// DWORD, and no block of the program comes near.
inline constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

}  // namespace detail

class WindowsSys {
 public:
  WindowsSys()
      : handles_{::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                 ::GetStdHandle(STD_ERROR_HANDLE)} {}

  // Descriptor fd (0, 1 or 2) stands for handle from now on: a test's pipe
  // or file in place of a standard handle.
  void bind(int fd, HANDLE handle) { handles_[fd] = handle; }

  ssize_t read(int fd, void* buffer, std::size_t size) {
    DWORD got = 0;
    if (::ReadFile(handleOf(fd), buffer, clamp(size), &got, nullptr) != FALSE) return got;
    const DWORD error = ::GetLastError();
    // A pipe whose writers have all closed it: its end, which read(2)
    // reports as 0.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
    errno = detail::errnoOfWin32(error, false);
    return -1;
  }

  // A read at a file offset, as pread(2) reads: ReadFile with the offset in
  // an OVERLAPPED. On a handle opened for synchronous I/O, as the standard
  // handles are, it also moves the handle's file pointer, which the reader
  // sets again before it reads on (io/input.hpp); past the end it is 0.
  ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) {
    OVERLAPPED at = {};
    const auto position = static_cast<unsigned long long>(offset);
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD got = 0;
    if (::ReadFile(handleOf(fd), buffer, clamp(size), &got, &at) != FALSE) return got;
    const DWORD error = ::GetLastError();
    if (error == ERROR_HANDLE_EOF) return 0;
    errno = detail::errnoOfWin32(error, false);
    return -1;
  }

  // A descriptor of its own for one thread's positional reads of fd's file
  // (io/sys.hpp, openReader), or fd itself when none can be had. The I/O
  // manager serialises the requests on a file object opened for
  // synchronous I/O, positional ones included, so workers sharing the
  // standard handle would read one at a time; ReOpenFile gives each a file
  // object of its own, still synchronous (no event to wait on per read),
  // and leaves the standard handle's file pointer alone.
  int reopenForReading(int fd) {
    for (int reader = kStandardHandles; reader < kHandles; ++reader) {
      if (handles_[reader] != nullptr) continue;
      const HANDLE handle = ::ReOpenFile(handleOf(fd), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
      if (handle == INVALID_HANDLE_VALUE) return fd;
      handles_[reader] = handle;
      return reader;
    }
    return fd;
  }

  void closeReopened(int reader) {
    if (reader < kStandardHandles || reader >= kHandles || handles_[reader] == nullptr) return;
    ::CloseHandle(handles_[reader]);
    handles_[reader] = nullptr;
  }

  // A write that succeeds and takes nothing is tried again this many times
  // in a row, each after poll()'s pause, before it is a failure: a full pipe
  // in PIPE_NOWAIT mode takes nothing and says so only thus, and so would a
  // handle that never takes anything. 1000 pauses are 1 s at least (16 s at
  // Windows' default timer resolution): a reader that stalls longer makes
  // the write fail.
  static constexpr int kMaxEmptyWrites = 1000;

  ssize_t write(int fd, const void* buffer, std::size_t size) {
    DWORD put = 0;
    if (::WriteFile(handleOf(fd), buffer, clamp(size), &put, nullptr) != FALSE) {
      if (put != 0 || size == 0) {
        emptyWrites_ = 0;
        return put;
      }
      errno = ++emptyWrites_ < kMaxEmptyWrites ? EAGAIN : EIO;
      return -1;
    }
    errno = detail::errnoOfWin32(::GetLastError(), true);
    return -1;
  }

  // Anonymous pipes, consoles and files have no readiness to wait for: a
  // handle that said EAGAIN is given a moment and tried again.
  int poll(pollfd* fds, nfds_t count, int) {
    ::Sleep(1);
    for (nfds_t i = 0; i < count; ++i) fds[i].revents = fds[i].events;
    return static_cast<int>(count);
  }

  off_t lseek(int fd, off_t offset, int whence) {
    const HANDLE handle = handleOf(fd);
    // SetFilePointerEx succeeds on a pipe or a console too, and means
    // nothing there: only a file on a disk has an offset, and a pipe or a
    // console says ESPIPE, as lseek(2) does on POSIX.
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
      errno = ESPIPE;
      return -1;
    }
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    LARGE_INTEGER now;
    const DWORD method = whence == SEEK_SET   ? FILE_BEGIN
                         : whence == SEEK_CUR ? FILE_CURRENT
                                              : FILE_END;
    if (::SetFilePointerEx(handle, distance, &now, method) == FALSE) {
      errno = detail::errnoOfWin32(::GetLastError(), false);
      return -1;
    }
    return now.QuadPart;
  }

  // The type and size of what fd stands for, as far as the reader asks.
  int fstat(int fd, struct stat* status) {
    const HANDLE handle = handleOf(fd);
    *status = {};
    switch (::GetFileType(handle)) {
      case FILE_TYPE_DISK: {
        LARGE_INTEGER size;
        if (::GetFileSizeEx(handle, &size) == FALSE) break;
        status->st_mode = S_IFREG;
        status->st_size = size.QuadPart;
        return 0;
      }
      case FILE_TYPE_PIPE:
        status->st_mode = _S_IFIFO;
        return 0;
      case FILE_TYPE_CHAR:
        status->st_mode = S_IFCHR;
        return 0;
      default:
        break;
    }
    errno = EBADF;
    return -1;
  }

  // Closes the standard handle fd stands for, unless a later one is the same: a parent may give one
  // handle as standard output and standard error, and the error line must still get out. A
  // descriptor that was never open gives EBADF, as on POSIX.
  int close(int fd) {
    const HANDLE handle = handleOf(fd);
    for (int later = fd + 1; later < kStandardHandles; ++later) {
      if (handles_[later] == handle && handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        return 0;
      }
    }
    if (::CloseHandle(handle) != FALSE) return 0;
    errno = detail::errnoOfWin32(::GetLastError(), true);
    return -1;
  }

 private:
  // The standard handles, then one for each reader of the threads (at most
  // eight workers and the writer, parallel/plan.hpp), free while null.
  static constexpr int kStandardHandles = 3;
  static constexpr int kHandles = kStandardHandles + 16;

  HANDLE handleOf(int fd) const {
    return fd >= 0 && fd < kHandles ? handles_[fd] : INVALID_HANDLE_VALUE;
  }
  static DWORD clamp(std::size_t size) {
    return static_cast<DWORD>(std::min(size, detail::kMaxTransfer));
  }

  HANDLE handles_[kHandles] = {};
  int emptyWrites_ = 0;  // writes in a row that took nothing
};

using SystemSys = WindowsSys;
inline constexpr int kStandardInput = 0;
inline constexpr int kStandardOutput = 1;

// Nothing to prepare: ReadFile and WriteFile translate nothing, and a
// Windows pipe's buffer is its creator's to size.
inline void prepareStandardStreams() {}

// Writes the one line that names a failure; nothing is left to do if even
// that fails.
inline void writeStandardError(const char* text, std::size_t size) {
  DWORD put = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(size), &put, nullptr);
}

}  // namespace cardcheck
