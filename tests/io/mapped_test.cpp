// Regular files through the real system calls, mapped a few pages at a
// time, with a seam that changes the file under the reader: cut between
// windows and inside one, a size that reads 0, pages that fail to read.
// Verdicts and the offset left behind are held to the reference model run on
// the bytes really there.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "batch.hpp"
#include "changing_file.hpp"
#include "implementations.hpp"
#include "random_lines.hpp"
#include "reference.hpp"
#include "sigbus_delivery.hpp"
#include "string_sys.hpp"

namespace {

using testing_support::ChangingFileSys;
using testing_support::StringSys;
using testing_support::TemporaryFile;

const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

struct FileRun {
  std::string output;
  cardcheck::IoFailure failure;
  off_t offset;  // left in the file
};

// A small read block, so that mapping starts right after the count, and
// windows of four pages.
FileRun runOnFile(ChangingFileSys& sys, const cardcheck::Implementation& implementation) {
  std::vector<char> in(64), out(4096);
  const auto failure = cardcheck::runBatch(sys, sys.file, 1, in, out, implementation, 4 * kPage);
  return {sys.output, failure, lseek(sys.file, 0, SEEK_CUR)};
}

// Output and offset of the same bytes read by read(2) alone.
FileRun model(std::string_view input) {
  StringSys sys;
  sys.input = input;
  std::vector<char> in(64), out(4096);
  const auto failure = cardcheck::runBatch(sys, 0, 1, in, out);
  EXPECT_EQ(sys.output, reference::runBatch(input));
  return {sys.output, failure, static_cast<off_t>(sys.position)};
}

using testing_support::fileBatch;

TEST(MappedInput, FileCutBetweenWindowsOrInsideOneEndsAtItsNewEnd) {
  CARDCHECK_SKIP_UNLESS_SIGBUS_DELIVERED();
  std::mt19937 random(51);
  for (int round = 0; round < 60; ++round) {
    const std::string input = fileBatch(random, 2000);
    for (const auto& implementation : testing_support::supportedImplementations()) {
      TemporaryFile file(input);
      ChangingFileSys sys;
      sys.file = file.fd;
      sys.cutAtMap = 1 + static_cast<int>(random() % 6);
      sys.cutAfterMapping = random() % 2 == 0;
      // Past the page the window starts in, so never before a byte used
      // already; sometimes past the window too. Any offset within a page.
      sys.cutBeyondMap = static_cast<off_t>(kPage + random() % (5 * kPage));
      SCOPED_TRACE(::testing::Message()
                   << implementation.name << ", round " << round << ", cut at map " << sys.cutAtMap
                   << " by " << sys.cutBeyondMap << (sys.cutAfterMapping ? " after" : " before"));
      const FileRun run = runOnFile(sys, implementation);
      const off_t cutTo = sys.cutTo < 0 ? static_cast<off_t>(input.size()) : sys.cutTo;
      const FileRun expected =
          model(std::string_view(input).substr(0, static_cast<std::size_t>(cutTo)));
      ASSERT_FALSE(run.failure);
      ASSERT_EQ(run.output, expected.output);
      ASSERT_EQ(run.offset, expected.offset);
    }
  }
}

// procfs and some network file systems report a size of 0 for files that
// hold data; a file may also grow past the size seen at the start.
TEST(MappedInput, SizeIsOnlyAHint) {
  std::mt19937 random(52);
  for (int round = 0; round < 20; ++round) {
    const std::string input = fileBatch(random, 300);
    for (const off_t reported : {off_t{0}, off_t{100}, static_cast<off_t>(input.size() / 2)}) {
      TemporaryFile file(input);
      ChangingFileSys sys;
      sys.file = file.fd;
      sys.reportedSize = reported;
      const FileRun run = runOnFile(sys, cardcheck::bestImplementation());
      const FileRun expected = model(input);
      ASSERT_FALSE(run.failure);
      ASSERT_EQ(run.output, expected.output) << "size reported " << reported;
      ASSERT_EQ(run.offset, expected.offset);
    }
  }
}

// The file's size says there is more than the pages can give: the mapped
// part faults (SIGBUS) where the bytes end, and read(2) from there tells a
// short file (the end of input) from a failing disk (EIO).
TEST(MappedInput, PagesThatFaultEndTheInputOrFailWithTheReadError) {
  CARDCHECK_SKIP_UNLESS_SIGBUS_DELIVERED();
  std::mt19937 random(53);
  for (int round = 0; round < 30; ++round) {
    const std::string input = fileBatch(random, 1500);
    const std::size_t pages = input.size() / kPage;
    ASSERT_GE(pages, 3U);
    const std::size_t readable = kPage * (1 + random() % (pages - 1));
    const std::string_view there = std::string_view(input).substr(0, readable);
    for (const bool eio : {false, true}) {
      for (const auto& implementation : testing_support::supportedImplementations()) {
        TemporaryFile file{std::string(there)};
        ChangingFileSys sys;
        sys.file = file.fd;
        sys.reportedSize = static_cast<off_t>(input.size());
        if (eio) sys.readFailsFrom = static_cast<off_t>(readable);
        SCOPED_TRACE(::testing::Message()
                     << implementation.name << ", round " << round << ", readable " << readable
                     << (eio ? ", EIO" : ", short"));
        const FileRun run = runOnFile(sys, implementation);
        const FileRun expected = model(there);
        if (!eio) {
          ASSERT_FALSE(run.failure);
          ASSERT_EQ(run.output, expected.output);
          ASSERT_EQ(run.offset, expected.offset);
          continue;
        }
        // The verdicts of the card lines complete before the failure, if
        // the count was not reached before it; then the failure.
        const reference::ReadFailure failing = reference::runBatchFailingAfter(there);
        if (!failing.reported) {
          ASSERT_FALSE(run.failure);
          ASSERT_EQ(run.output, expected.output);
          continue;
        }
        ASSERT_EQ(run.output, failing.output);
        ASSERT_STREQ(run.failure.operation, "read");
        ASSERT_EQ(run.failure.error, EIO);
      }
    }
  }
}

TEST(MappedInput, WindowsOfOnePageGiveTheSameVerdictsAndOffset) {
  std::mt19937 random(44);
  for (int round = 0; round < 40; ++round) {
    std::string input = fileBatch(random, 700);
    TemporaryFile file(input);
    for (const auto& implementation : testing_support::supportedImplementations()) {
      // Start where a leading part has been used by someone else.
      const off_t skip = round % 3;
      ASSERT_EQ(lseek(file.fd, skip, SEEK_SET), skip);
      ChangingFileSys sys;
      sys.file = file.fd;
      std::vector<char> in(64), out(4096);
      ASSERT_FALSE(cardcheck::runBatch(sys, file.fd, 1, in, out, implementation, kPage));
      const FileRun expected =
          model(std::string_view(input).substr(static_cast<std::size_t>(skip)));
      ASSERT_EQ(sys.output, expected.output) << implementation.name << ", round " << round;
      ASSERT_EQ(lseek(file.fd, 0, SEEK_CUR), skip + expected.offset);
    }
  }
}

// A regular file that cannot be mapped is read instead, from the same place.
TEST(MappedInput, MapFailureFallsBackToReading) {
  struct UnmappableFileSys : StringSys {
    int fstat(int, struct stat* status) {
      *status = {};
      status->st_mode = S_IFREG;
      status->st_size = static_cast<off_t>(input.size());
      return 0;
    }
  };
  std::mt19937 random(45);
  for (int round = 0; round < 50; ++round) {
    const std::string input = fileBatch(random, 1 + static_cast<int>(random() % 40));
    UnmappableFileSys sys;
    sys.input = input;
    sys.readChunk = 1 + random() % 50;
    std::vector<char> in(1 + random() % 100), out(4096);
    ASSERT_FALSE(cardcheck::runBatch(sys, 0, 1, in, out, cardcheck::bestImplementation(), 4096));
    const FileRun expected = model(input);
    ASSERT_EQ(sys.output, expected.output);
    ASSERT_EQ(static_cast<off_t>(sys.position), expected.offset);
  }
}

// An empty regular file open for writing only: its size says there is
// nothing, but only read(2) can tell the end from a failure.
TEST(MappedInput, EmptyFileThatCannotBeReadIsAReadError) {
  struct WriteOnlyEmptyFileSys : StringSys {
    int fstat(int, struct stat* status) {
      *status = {};
      status->st_mode = S_IFREG;
      return 0;
    }
    ssize_t read(int, void*, std::size_t) {
      errno = EBADF;
      return -1;
    }
  };
  WriteOnlyEmptyFileSys sys;
  std::vector<char> in(64), out(4096);
  const cardcheck::IoFailure failure =
      cardcheck::runBatch(sys, 0, 1, in, out, cardcheck::bestImplementation(), 4 * kPage);
  EXPECT_EQ(sys.output, "");
  EXPECT_STREQ(failure.operation, "read");
  EXPECT_EQ(failure.error, EBADF);
}

// The offset is set by a seek where read(2) takes over from the mapping
// (the size seen is used up) and where the batch ends inside a window. If
// either fails, read(2) would decide lines again or the next reader would
// start at the wrong byte: a failure, after the verdicts decided before.
TEST(MappedInput, FailedSeekIsReported) {
  std::mt19937 random(47);
  std::string body = fileBatch(random, 3000);
  body.erase(0, body.find('\n') + 1);
  const std::size_t lines = 3001;  // the line after the batch too
  ASSERT_EQ(static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')), lines);
  const auto batch = [&](std::size_t count) { return std::to_string(count) + "\n" + body; };
  for (const std::size_t count : {lines - 1, lines + 1}) {
    SCOPED_TRACE(count > lines ? "the input ends before the count" : "the count met in a window");
    TemporaryFile file(batch(count));
    ChangingFileSys sys;
    sys.file = file.fd;
    sys.seekSetFails = true;
    const FileRun run = runOnFile(sys, cardcheck::bestImplementation());
    EXPECT_STREQ(run.failure.operation, "seek");
    EXPECT_EQ(run.failure.error, EIO);
    EXPECT_EQ(run.output, model(batch(std::min(count, lines))).output);
  }
}

// Without the SIGBUS handler a cut would kill the process: nothing is
// mapped, not by the windows nor by the threads, and the file is read.
TEST(MappedInput, NoHandlerNoMapping) {
  struct NoHandlerSys : ChangingFileSys {
    int sigactions = 0;
    int sigaction(int, const struct sigaction*, struct sigaction*) {
      ++sigactions;
      errno = EINVAL;
      return -1;
    }
  };
  std::mt19937 random(46);
  const std::string input = fileBatch(random, 3000);
  const FileRun expected = model(input);
  cardcheck::ParallelPlan threads;
  threads.threads = 3;
  threads.chunksInFlight = 6;
  threads.chunkBytes = 301;
  threads.minBytes = 0;
  threads.minLines = 0;
  for (const cardcheck::ParallelPlan& plan : {cardcheck::ParallelPlan{}, threads}) {
    TemporaryFile file(input);
    NoHandlerSys sys;
    sys.file = file.fd;
    std::vector<char> in(64), out(4096);
    ASSERT_FALSE(cardcheck::runBatch(sys, sys.file, 1, in, out, cardcheck::bestImplementation(),
                                     4 * kPage, plan));
    EXPECT_GT(sys.sigactions, 0);
    EXPECT_EQ(sys.maps, 0);
    EXPECT_EQ(sys.output, expected.output);
    EXPECT_EQ(lseek(sys.file, 0, SEEK_CUR), expected.offset);
  }
}

}  // namespace
