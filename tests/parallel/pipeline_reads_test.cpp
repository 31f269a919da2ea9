// The pipeline where the threads read their chunks at offsets (the generic
// POSIX and Windows backends, io/platform.hpp), the whole driver
// in-process through the in-memory seam: tiny chunks and every CPU count
// from 1 to 8, held byte for byte and offset for offset to the one thread;
// files cut (positional reads come back short, or whole with zeros past
// the cut when they race it), grown past the size seen,
// unreadable past an offset (EIO), failed writes, and no memory at any
// allocation while the threads start or run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "batch.hpp"
#include "failing_allocation.hpp"
#include "implementations.hpp"
#include "random_lines.hpp"
#include "reference.hpp"
#include "string_sys.hpp"

namespace {

using testing_support::StringSys;

// A regular file in memory whose writes fail with ENOSPC past failWriteAt.
struct FileSys : StringSys {
  std::size_t failWriteAt = static_cast<std::size_t>(-1);
  FileSys(std::string_view content, std::size_t chunk) {
    input = content;
    readChunk = chunk;
    regularFile = true;
  }
  ssize_t write(int fd, const void* buffer, std::size_t size) {
    if (output.size() >= failWriteAt) {
      errno = ENOSPC;
      return -1;
    }
    return StringSys::write(fd, buffer, std::min(size, failWriteAt - output.size()));
  }
};

// The plan the program makes for `cpus` CPUs, with chunks of chunkBytes
// and no file too small for it.
cardcheck::ParallelPlan planFor(unsigned cpus, std::size_t chunkBytes) {
  cardcheck::ParallelPlan plan = cardcheck::parallelPlan(cpus, {});
  plan.chunkBytes = chunkBytes;
  plan.minBytes = 0;
  plan.minLines = 0;
  return plan;
}

// Chunk sizes for the CPU counts in turn: a byte, odd sizes across lines,
// and a page.
std::size_t chunkBytesFor(unsigned cpus) {
  constexpr std::size_t kSizes[] = {1, 7, 64, 301, 4096};
  return kSizes[cpus % std::size(kSizes)];
}

struct ThreadedRun {
  std::string output;
  cardcheck::IoFailure failure;
  std::size_t offset;
  int positionalReads;
};

ThreadedRun runThreaded(
    FileSys& sys, const cardcheck::ParallelPlan& plan,
    const cardcheck::Implementation& implementation = cardcheck::bestImplementation()) {
  std::vector<char> in(64), out(4096);
  const auto failure = cardcheck::runBatch(sys, 0, 1, in, out, implementation, plan);
  return {sys.output, failure, sys.position, sys.positionalReads.load()};
}

// Output and offset of the same bytes read by read(2) on one thread.
ThreadedRun model(std::string_view input) {
  StringSys sys;
  sys.input = input;
  std::vector<char> in(64), out(4096);
  const auto failure = cardcheck::runBatch(sys, 0, 1, in, out);
  EXPECT_EQ(sys.output, reference::runBatch(input));
  return {sys.output, failure, sys.position, 0};
}

// A batch whose count ends anywhere: before the last line, at it, after it.
std::string batchWithAnyCount(std::mt19937& random, int lines) {
  std::string batch = testing_support::fileBatch(random, lines, 200);
  const std::size_t countEnd = batch.find('\n');
  return std::to_string(random() % static_cast<unsigned>(lines + 8)) + batch.substr(countEnd);
}

TEST(ParallelReads, EveryCpuCountGivesWhatOneThreadGives) {
  std::mt19937 random(101);
  for (int round = 0; round < 4; ++round) {
    const std::string input = batchWithAnyCount(random, 600);
    const ThreadedRun expected = model(input);
    for (const auto& implementation : testing_support::supportedImplementations()) {
      for (unsigned cpus = 1; cpus <= 8; ++cpus) {
        for (const std::size_t readChunk : {std::size_t(-1), std::size_t{3}}) {
          SCOPED_TRACE(::testing::Message()
                       << implementation.name << ", " << cpus << " CPUs, chunks of "
                       << chunkBytesFor(cpus) << ", reads of " << static_cast<long>(readChunk)
                       << ", round " << round);
          FileSys sys(input, readChunk);
          const ThreadedRun run =
              runThreaded(sys, planFor(cpus, chunkBytesFor(cpus)), implementation);
          ASSERT_FALSE(run.failure);
          ASSERT_EQ(run.output, expected.output);
          ASSERT_EQ(run.offset, expected.offset);
          // From two CPUs on, the threads take every batch with card lines.
          if (cpus >= 2 && !expected.output.empty()) {
            EXPECT_GT(run.positionalReads, 0);
          }
        }
      }
    }
  }
}

// The file is cut at some positional read: what was read before may still
// be decided and written, as read(2)'s blocks are; the rest is the file as
// cut. So the output is the one thread's on the file up to the cut or up
// to a line end past it.
TEST(ParallelReads, FileCutWhileThreadsReadEndsAtItsNewEnd) {
  std::mt19937 random(102);
  for (int round = 0; round < 30; ++round) {
    const std::string input = batchWithAnyCount(random, 400);
    for (unsigned cpus = 2; cpus <= 8; ++cpus) {
      FileSys sys(input, static_cast<std::size_t>(-1));
      sys.cutAtPositionalRead = 1 + static_cast<int>(random() % 40);
      sys.cutTo = random() % input.size();
      const ThreadedRun run = runThreaded(sys, planFor(cpus, chunkBytesFor(cpus)));
      SCOPED_TRACE(::testing::Message() << cpus << " CPUs, round " << round << ", cut at read "
                                        << sys.cutAtPositionalRead << " to " << sys.cutTo);
      ASSERT_FALSE(run.failure);
      bool matched = false;
      for (std::size_t end = sys.cutTo; !matched; end = input.find('\n', end) + 1) {
        const ThreadedRun expected = model(std::string_view(input).substr(0, end));
        matched = run.output == expected.output && run.offset == expected.offset;
        if (end == input.size() || input.find('\n', end) == std::string::npos) break;
      }
      ASSERT_TRUE(matched) << run.output.size() << " bytes of verdicts, offset " << run.offset;
    }
  }
}

// A read that races a cut comes back whole, with zeros from the cut to the
// end of its page and the old bytes after: no verdict comes of them. The cut is made in every chunk
// of the region in turn, by the read that reaches it first, whichever thread makes it; the output
// is the one thread's on the file up to the cut or up to a line end past it.
TEST(ParallelReads, ReadRacingACutGivesNoVerdictOfItsZeros) {
  std::mt19937 random(107);
  const std::pair<unsigned, std::size_t> plans[] = {{2, 301}, {4, 64}, {8, 997}};
  for (const auto& [cpus, chunkBytes] : plans) {
    const std::string input = testing_support::fileBatch(random, 120, 200);
    const std::size_t regionStart = input.find('\n') + 1;
    for (std::size_t chunk = regionStart; chunk < input.size(); chunk += chunkBytes) {
      FileSys sys(input, static_cast<std::size_t>(-1));
      sys.cutDuringReadAt = chunk + random() % std::min(chunkBytes, input.size() - chunk);
      sys.cutPageBytes = 128;  // pages smaller than a read, so old bytes follow the zeros
      const ThreadedRun run = runThreaded(sys, planFor(cpus, chunkBytes));
      SCOPED_TRACE(::testing::Message() << cpus << " CPUs, chunks of " << chunkBytes << ", cut at "
                                        << sys.cutDuringReadAt);
      ASSERT_FALSE(run.failure);
      if (sys.cutDuringRead.load() == 0) {  // the count ended before the cut
        ASSERT_EQ(run.output, model(input).output);
        continue;
      }
      bool matched = false;
      for (std::size_t end = sys.cutDuringReadAt; !matched; end = input.find('\n', end) + 1) {
        const ThreadedRun expected = model(std::string_view(input).substr(0, end));
        matched = run.output == expected.output && run.offset == expected.offset;
        if (input.find('\n', end) == std::string::npos) break;
      }
      ASSERT_TRUE(matched) << run.output.size() << " bytes of verdicts, offset " << run.offset;
    }
  }
}

// A file longer than the size seen when the threads start (it grew): they
// decide up to that size, the one thread reads the rest.
TEST(ParallelReads, FileGrownPastTheSizeSeenIsReadToItsEnd) {
  std::mt19937 random(103);
  for (int round = 0; round < 20; ++round) {
    const std::string input = batchWithAnyCount(random, 400);
    const ThreadedRun expected = model(input);
    for (unsigned cpus = 2; cpus <= 8; ++cpus) {
      FileSys sys(input, static_cast<std::size_t>(-1));
      sys.reportedSize = random() % input.size();
      const ThreadedRun run = runThreaded(sys, planFor(cpus, chunkBytesFor(cpus)));
      SCOPED_TRACE(::testing::Message()
                   << cpus << " CPUs, round " << round << ", size seen " << sys.reportedSize);
      ASSERT_FALSE(run.failure);
      ASSERT_EQ(run.output, expected.output);
      ASSERT_EQ(run.offset, expected.offset);
    }
  }
}

// Bytes past an offset cannot be read (EIO, as a failing disk gives): the
// threads stop before them, and the one thread's read(2) fails there as it
// would have alone, after the verdicts of the lines read whole before it.
TEST(ParallelReads, UnreadableBytesFailWithTheReadError) {
  std::mt19937 random(104);
  for (int round = 0; round < 20; ++round) {
    const std::string input = testing_support::fileBatch(random, 600, 100);
    const std::size_t readable = 1 + random() % (input.size() - 1);
    const std::string_view there = std::string_view(input).substr(0, readable);
    const reference::ReadFailure failing = reference::runBatchFailingAfter(there);
    for (unsigned cpus = 2; cpus <= 8; ++cpus) {
      FileSys sys(input, static_cast<std::size_t>(-1));
      sys.unreadableFrom = readable;
      const ThreadedRun run = runThreaded(sys, planFor(cpus, chunkBytesFor(cpus)));
      SCOPED_TRACE(::testing::Message()
                   << cpus << " CPUs, round " << round << ", readable " << readable);
      if (!failing.reported) {
        ASSERT_FALSE(run.failure);
        ASSERT_EQ(run.output, model(there).output);
        continue;
      }
      ASSERT_EQ(run.output, failing.output);
      ASSERT_STREQ(run.failure.operation, "read");
      ASSERT_EQ(run.failure.error, EIO);
    }
  }
}

// A failed write stops the workers; what was written is a prefix of the
// verdicts, and nothing follows the failure.
TEST(ParallelReads, WriteFailureStopsWithTheVerdictsBeforeIt) {
  std::mt19937 random(105);
  for (int round = 0; round < 12; ++round) {
    const std::string input = testing_support::fileBatch(random, 600, 60);
    const ThreadedRun expected = model(input);
    for (unsigned cpus = 2; cpus <= 8; ++cpus) {
      FileSys sys(input, static_cast<std::size_t>(-1));
      sys.failWriteAt = random() % (expected.output.size() + 1);
      const ThreadedRun run = runThreaded(sys, planFor(cpus, chunkBytesFor(cpus)));
      ASSERT_EQ(run.output, expected.output.substr(0, sys.failWriteAt));
      ASSERT_STREQ(run.failure.operation, "write");
      ASSERT_EQ(run.failure.error, ENOSPC);
    }
  }
}

// No memory for a thread, a slot, a worker's buffer or a chunk's verdicts,
// at any allocation the threads make as they start or run: the one thread
// takes the rest of the file, with exact output and no failure.
TEST(ParallelReads, NoMemoryFallsBackToTheOneThread) {
  std::mt19937 random(106);
  const std::string input = testing_support::fileBatch(random, 1500, 40);
  const ThreadedRun expected = model(input);
  for (const bool fromThereOn : {false, true}) {
    for (long allocation = 0; allocation < 40; ++allocation) {
      for (const unsigned cpus : {3U, 8U}) {
        FileSys sys(input, static_cast<std::size_t>(-1));
        sys.output.reserve(expected.output.size() + 64);  // the seam's own never fails
        std::vector<char> in(64), out(4096);
        const cardcheck::ParallelPlan plan = planFor(cpus, chunkBytesFor(cpus));
        failFromThereOn = fromThereOn;
        allocationsBeforeFailure = allocation;
        const auto failure =
            cardcheck::runBatch(sys, 0, 1, in, out, cardcheck::bestImplementation(), plan);
        allocationsBeforeFailure = -1;
        SCOPED_TRACE(::testing::Message()
                     << "allocation " << allocation << (fromThereOn ? " and on" : " alone") << ", "
                     << cpus << " CPUs");
        ASSERT_FALSE(failure);
        ASSERT_EQ(sys.output, expected.output);
        ASSERT_EQ(sys.position, expected.offset);
      }
    }
  }
}

}  // namespace
