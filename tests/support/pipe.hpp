// A Linux pipe for tests, with the 1 MiB the program asks for its output:
// both ends closed at the end of the test, but for an end the code under
// test closes itself, which the test marks by setting it to -1.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace testing_support {

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    read = ends[0];
    write = ends[1];
    fcntl(write, F_SETPIPE_SZ, 1 << 20);
  }
  ~Pipe() {
    for (const int fd : {read, write}) {
      if (fd >= 0) close(fd);
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

}  // namespace testing_support
