// The output descriptor's last word: the close, whose failure a network file
// system may report only then.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "batch.hpp"
#include "reference.hpp"
#include "string_sys.hpp"

namespace {

using testing_support::StringSys;

// A network file system may report a write error only when the output is
// closed; a descriptor that never was open is no failure when nothing had
// to be written.
TEST(Output, CloseIsChecked) {
  struct FailingCloseSys : StringSys {
    int closeError = 0;
    int close(int) {
      errno = closeError;
      return closeError == 0 ? 0 : -1;
    }
  };
#ifdef EDQUOT
  constexpr int kQuota = EDQUOT;
#else
  constexpr int kQuota = ENOSPC;  // Windows has no quota error
#endif
  const struct {
    int closeError;
    std::string input;
    int expected;  // errno of the failure, 0 for none
  } cases[] = {
      {EIO, "1\n4111 1111 1111 1111\n", EIO},
      {kQuota, "0\n", kQuota},
      {EBADF, "0\n", 0},
      {EINTR, "1\n4111 1111 1111 1111\n", 0},
      {0, "1\n4111 1111 1111 1111\n", 0},
  };
  for (const auto& c : cases) {
    FailingCloseSys sys;
    sys.input = c.input;
    sys.closeError = c.closeError;
    std::vector<char> in(64), out(4096);
    const cardcheck::IoFailure failure = cardcheck::runBatch(sys, 0, 1, in, out);
    EXPECT_EQ(sys.output, reference::runBatch(c.input));
    if (c.expected == 0) {
      EXPECT_FALSE(failure) << "close error " << c.closeError;
    } else {
      EXPECT_STREQ(failure.operation, "write");
      EXPECT_EQ(failure.error, c.expected);
    }
  }
}

}  // namespace
