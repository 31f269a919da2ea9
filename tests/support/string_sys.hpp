// An in-memory stand-in for the system calls the I/O layer makes: standard
// input is a string handed out in chunks of at most `readChunk` bytes,
// standard output a string (or only a byte count, when outputs are too
// large to keep). Seeking moves the read position, as on a file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "io/platform.hpp"
#include "io/sys.hpp"

#if CARDCHECK_MAPS_FILES
#include <signal.h>
#include <sys/mman.h>
#endif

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

  ssize_t read(int, void* buffer, std::size_t size) {
    ++reads;
    const std::size_t count = std::min({size, readChunk, input.size() - position});
    std::memcpy(buffer, input.data() + position, count);
    position += count;
    return static_cast<ssize_t>(count);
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
  // Not a file that can be mapped.
  int fstat(int, struct stat*) {
    errno = ENOSYS;
    return -1;
  }
#if CARDCHECK_MAPS_FILES
  void* mmap(void*, std::size_t, int, int, int, off_t) { return MAP_FAILED; }
  int sigaction(int, const struct sigaction*, struct sigaction*) { return 0; }
  int munmap(void*, std::size_t) { return 0; }
  int madvise(void*, std::size_t, int) { return 0; }
#endif
  int close(int) {
    ++closes;
    return 0;
  }
};

}  // namespace testing_support
