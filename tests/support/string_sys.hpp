// An in-memory stand-in for the system calls the I/O layer makes: standard
// input is a string handed out in chunks of at most `readChunk` bytes,
// standard output a string (or only a byte count, when outputs are too
// large to keep). Seeking moves the read position, as on a file.
//
// As a regular file (regularFile), the input is also read at offsets by the
// threads, from any of them at once, and can change under them: cut at the
// n-th positional read or by a read racing the cut (which then returns
// zeros past it), grown past the size fstat reports, or unreadable (EIO)
// from an offset on, to read(2) and pread(2) alike.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "io/platform.hpp"
#include "io/sys.hpp"

namespace testing_support {

struct StringSys {
  std::string_view input;
  std::size_t position = 0;
  std::size_t readChunk = static_cast<std::size_t>(-1);
  bool seekable = true;
  int seekError = 0;  // a seekable input whose seeks fail with this errno
  std::string output;
  bool keepOutput = true;
  std::uint64_t written = 0;
  int reads = 0;
  int writes = 0;
  int closes = 0;
  bool regularFile = false;  // fstat says a regular file of the input's size
  // What fstat says instead, until a read returns bytes past it: the file
  // has grown by then.
  std::size_t reportedSize = static_cast<std::size_t>(-1);
  std::atomic<bool> grown = false;
  int cutAtPositionalRead = 0;  // from this positional read on (from 1), the input is cutTo long
  std::size_t cutTo = 0;
  std::size_t unreadableFrom = static_cast<std::size_t>(-1);  // EIO at or past this offset
  // A cut that races a read, as truncate(2) can race a read of the same
  // file on Linux: the first read (read or pread) whose bytes reach past
  // this offset cuts the input there, yet comes back as long as it would
  // have, with zeros from the cut to the end of its page (of
  // cutPageBytes: Linux's are 4 KiB up to a large folio's 1 MiB) and the
  // bytes the file held before the cut after that.
  std::size_t cutDuringReadAt = static_cast<std::size_t>(-1);
  std::size_t cutPageBytes = 4096;
  // A word, not a bool: riscv64 has no byte-wide exchange, and GCC 12 calls
  // libatomic for one.
  std::atomic<int> cutDuringRead = 0;
  std::atomic<int> positionalReads = 0;

  // The input's length now: shorter once cut.
  std::size_t length() const {
    const bool cut = cutAtPositionalRead != 0 && positionalReads.load() >= cutAtPositionalRead;
    std::size_t now = cut ? std::min(cutTo, input.size()) : input.size();
    if (cutDuringRead.load() != 0) now = std::min(now, cutDuringReadAt);
    return now;
  }

  ssize_t read(int, void* buffer, std::size_t size) {
    ++reads;
    const std::size_t got = copyAt(buffer, std::min(size, readChunk), position);
    if (got == static_cast<std::size_t>(-1)) return -1;
    position += got;
    return static_cast<ssize_t>(got);
  }
  ssize_t pread(int, void* buffer, std::size_t size, off_t offset) {
    ++positionalReads;
    const std::size_t got =
        copyAt(buffer, std::min(size, readChunk), static_cast<std::size_t>(offset));
    return got == static_cast<std::size_t>(-1) ? -1 : static_cast<ssize_t>(got);
  }
  // Up to size bytes of the input from `from`, as a read of a file gives
  // them: those before an unreadable offset, then EIO (-1).
  std::size_t copyAt(void* buffer, std::size_t size, std::size_t from) {
    if (from >= unreadableFrom) {
      errno = EIO;
      return static_cast<std::size_t>(-1);
    }
    const std::size_t end = std::min(length(), unreadableFrom);
    const std::size_t count = from < end ? std::min(size, end - from) : 0;
    std::memcpy(buffer, input.data() + from, count);
    if (from + count > reportedSize) grown = true;
    if (from + count > cutDuringReadAt && cutDuringRead.exchange(1) == 0) {
      const std::size_t zerosFrom = std::max(from, cutDuringReadAt);
      const std::size_t pageEnd = (cutDuringReadAt / cutPageBytes + 1) * cutPageBytes;
      const std::size_t zerosTo = std::min(from + count, std::max(zerosFrom, pageEnd));
      std::memset(static_cast<char*>(buffer) + (zerosFrom - from), 0, zerosTo - zerosFrom);
    }
    return count;
  }
  ssize_t write(int, const void* buffer, std::size_t size) {
    ++writes;
    written += size;
    if (keepOutput) output.append(static_cast<const char*>(buffer), size);
    return static_cast<ssize_t>(size);
  }
  int poll(cardcheck::pollfd* fds, cardcheck::nfds_t count, int) {
    for (cardcheck::nfds_t i = 0; i < count; ++i) fds[i].revents = fds[i].events;
    return static_cast<int>(count);
  }
  off_t lseek(int, off_t offset, int whence) {
    if (!seekable || seekError != 0) {
      errno = seekable ? seekError : ESPIPE;
      return -1;
    }
    if (whence == SEEK_CUR)
      position = static_cast<std::size_t>(static_cast<off_t>(position) + offset);
    if (whence == SEEK_SET) position = static_cast<std::size_t>(offset);
    return static_cast<off_t>(position);
  }
  // A regular file when asked, and nothing else.
  int fstat(int, struct stat* status) {
    if (regularFile) {
      *status = {};
      status->st_mode = S_IFREG;
      status->st_size =
          static_cast<off_t>(grown.load() ? length() : std::min(length(), reportedSize));
      return 0;
    }
    errno = ENOSYS;
    return -1;
  }
  int close(int) {
    ++closes;
    return 0;
  }
};

}  // namespace testing_support
