// Real files through the real system calls, with a seam that changes them
// under the reader: a temporary file, and a system whose file is cut at a
// positional read, reports another size, or fails to read past an offset,
// and whose output is kept in memory.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

#include "io/sys.hpp"

namespace testing_support {

// A temporary file holding content, open for reading and writing, unlinked.
struct TemporaryFile {
  int fd;
  explicit TemporaryFile(const std::string& content) {
    char path[] = "/tmp/cardcheck-io-XXXXXX";
    fd = mkstemp(path);
    unlink(path);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    lseek(fd, 0, SEEK_SET);
  }
  ~TemporaryFile() { close(fd); }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
};

// The real system calls, with a file that changes under the reader.
struct ChangingFileSys : cardcheck::PosixSys {
  // Writes fail with ENOSPC once this much was written.
  std::size_t failWriteAt = std::size_t(-1);
  int file = -1;
  // The n-th positional read (from 1) of the file cuts it to cutBeyond
  // bytes past the offset read (never longer than it is), before the read
  // or just after it; from any thread.
  int cutAtPositionalRead = 0;
  off_t cutBeyond = 0;
  bool cutAfterReading = false;
  std::atomic<off_t> cutTo = -1;  // where it was cut
  // fstat reports this size when not negative: 0 always, as procfs does
  // for files with content; another until a read returns bytes past it,
  // as for a file that has grown by then.
  off_t reportedSize = -1;
  std::atomic<bool> grown = false;
  // read(2) of the file at or past this offset fails with EIO.
  off_t readFailsFrom = -1;
  // Seeks of the file to an offset (SEEK_SET) fail with EIO.
  bool seekSetFails = false;
  std::atomic<int> positionalReads = 0;
  std::string output;

  int fstat(int fd, struct stat* status) {
    const int result = cardcheck::PosixSys::fstat(fd, status);
    if (fd == file && reportedSize >= 0 && !grown.load()) status->st_size = reportedSize;
    return result;
  }
  off_t lseek(int fd, off_t offset, int whence) {
    if (fd == file && seekSetFails && whence == SEEK_SET) {
      errno = EIO;
      return -1;
    }
    return cardcheck::PosixSys::lseek(fd, offset, whence);
  }
  ssize_t read(int fd, void* buffer, std::size_t size) {
    if (fd == file && readFailsFrom >= 0 && lseek(fd, 0, SEEK_CUR) >= readFailsFrom) {
      errno = EIO;
      return -1;
    }
    const ssize_t got = cardcheck::PosixSys::read(fd, buffer, size);
    if (fd == file && got > 0) noteReadUpTo(lseek(fd, 0, SEEK_CUR));
    return got;
  }
  ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) {
    const bool cut = fd == file && ++positionalReads == cutAtPositionalRead;
    if (cut) {
      struct stat status = {};
      cardcheck::PosixSys::fstat(fd, &status);
      cutTo = std::min(status.st_size, offset + cutBeyond);
    }
    if (cut && !cutAfterReading) {
      EXPECT_EQ(ftruncate(fd, cutTo), 0);
    }
    const ssize_t got = cardcheck::PosixSys::pread(fd, buffer, size, offset);
    if (cut && cutAfterReading) {
      EXPECT_EQ(ftruncate(fd, cutTo), 0);
    }
    if (fd == file && got > 0) noteReadUpTo(offset + got);
    return got;
  }
  void noteReadUpTo(off_t end) {
    if (reportedSize > 0 && end > reportedSize) grown = true;
  }
  ssize_t write(int, const void* buffer, std::size_t size) {
    if (output.size() >= failWriteAt) {
      errno = ENOSPC;
      return -1;
    }
    size = std::min(size, failWriteAt - output.size());
    output.append(static_cast<const char*>(buffer), size);
    return static_cast<ssize_t>(size);
  }
  int close(int) { return 0; }
};

}  // namespace testing_support
