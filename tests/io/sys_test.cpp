// The retry rule of every descriptor, through the driver and a seam that
// injects faults: interrupted calls, short writes of every length, EAGAIN
// waited on with poll, EIO on read and ENOSPC on write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "batch.hpp"
#include "reference.hpp"
#include "string_sys.hpp"

namespace {

using testing_support::StringSys;

const std::string V = "4111 1111 1111 1111";  // passes
const std::string I = "4111 1111 1111 1112";  // fails

struct FaultSys : StringSys {
  bool interruptEveryOtherCall = false;
  bool againEveryOtherCall = false;
  std::size_t writeLimit = std::size_t(-1);   // short writes
  std::size_t failReadAt = std::size_t(-1);   // EIO once this much was read
  std::size_t failWriteAt = std::size_t(-1);  // ENOSPC once this much was written
  int calls = 0;
  int polls = 0;

  bool inject(bool enabled, int error) {
    if (!enabled || ++calls % 2 == 0) return false;
    errno = error;
    return true;
  }
  ssize_t read(int fd, void* buffer, std::size_t size) {
    if (inject(interruptEveryOtherCall, EINTR) || inject(againEveryOtherCall, EAGAIN)) return -1;
    if (position >= failReadAt) {
      errno = EIO;
      return -1;
    }
    return StringSys::read(fd, buffer, std::min(size, failReadAt - position));
  }
  ssize_t write(int fd, const void* buffer, std::size_t size) {
    if (inject(interruptEveryOtherCall, EINTR) || inject(againEveryOtherCall, EAGAIN)) return -1;
    if (output.size() >= failWriteAt) {
      errno = ENOSPC;
      return -1;
    }
    return StringSys::write(fd, buffer, std::min({size, writeLimit, failWriteAt - output.size()}));
  }
  int poll(cardcheck::pollfd* fds, cardcheck::nfds_t count, int timeout) {
    ++polls;
    if (inject(interruptEveryOtherCall, EINTR)) return -1;
    return StringSys::poll(fds, count, timeout);
  }
};

std::string faultBatch() {
  std::string input = "60\n";
  for (int line = 0; line < 60; ++line) input += (line % 4 == 1 ? V : I) + "\n";
  return input;
}

std::string runFaulty(FaultSys& sys, const std::string& input, cardcheck::IoFailure& failure) {
  sys.input = input;
  std::vector<char> in(97), out(cardcheck::kMinOutputBuffer);
  failure = cardcheck::runBatch(sys, 0, 1, in, out);
  return sys.output;
}

TEST(Faults, InterruptedCallsAreRetried) {
  const std::string input = faultBatch();
  FaultSys sys;
  sys.interruptEveryOtherCall = true;
  sys.againEveryOtherCall = false;
  cardcheck::IoFailure failure;
  EXPECT_EQ(runFaulty(sys, input, failure), reference::runBatch(input));
  EXPECT_FALSE(failure);
}

TEST(Faults, ShortWritesOfAnyLengthLoseNothing) {
  const std::string input = faultBatch();
  for (std::size_t limit = 1; limit <= 70; ++limit) {
    FaultSys sys;
    sys.writeLimit = limit;
    cardcheck::IoFailure failure;
    EXPECT_EQ(runFaulty(sys, input, failure), reference::runBatch(input)) << "limit " << limit;
    EXPECT_FALSE(failure);
  }
}

TEST(Faults, WouldBlockIsWaitedOn) {
  const std::string input = faultBatch();
  FaultSys sys;
  sys.againEveryOtherCall = true;
  cardcheck::IoFailure failure;
  EXPECT_EQ(runFaulty(sys, input, failure), reference::runBatch(input));
  EXPECT_FALSE(failure);
  EXPECT_GT(sys.polls, 0);
}

TEST(Faults, ReadErrorEndsAfterTheVerdictsDecided) {
  const std::string input = faultBatch();
  // Every offset in the count and the first lines, then every seventh.
  for (std::size_t at = 0; at < input.size(); at += at < 64 ? 1 : 7) {
    FaultSys sys;
    sys.failReadAt = at;
    cardcheck::IoFailure failure;
    const std::string output = runFaulty(sys, input, failure);
    // Every card line complete before the failure has its verdict; no more.
    const std::string expected =
        reference::runBatchFailingAfter(std::string_view(input).substr(0, at)).output;
    EXPECT_EQ(output, expected) << "failing at " << at;
    EXPECT_STREQ(failure.operation, "read");
    EXPECT_EQ(failure.error, EIO);
  }
}

TEST(Faults, WriteErrorIsReportedAndNothingIsDuplicated) {
  const std::string input = faultBatch();
  const std::string full = reference::runBatch(input);
  for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{63}, full.size() - 1}) {
    FaultSys sys;
    sys.failWriteAt = at;
    sys.writeLimit = 50;
    cardcheck::IoFailure failure;
    EXPECT_EQ(runFaulty(sys, input, failure), full.substr(0, at));
    EXPECT_STREQ(failure.operation, "write");
    EXPECT_EQ(failure.error, ENOSPC);
  }
  // The failure of the very last write, the one at exit, counts too.
  FaultSys sys;
  sys.failWriteAt = 0;
  const std::string one = "1\n" + V + "\n";
  sys.input = one;
  std::vector<char> in(4096), out(4096);
  const cardcheck::IoFailure failure = cardcheck::runBatch(sys, 0, 1, in, out);
  EXPECT_STREQ(failure.operation, "write");
  EXPECT_EQ(failure.error, ENOSPC);
}

}  // namespace
