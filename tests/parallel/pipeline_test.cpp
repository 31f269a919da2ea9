// The pipeline in-process: tiny chunks and forced thread counts, on
// real files with every edge (the count ending mid-file, early end, CR LF
// across chunk boundaries, lines longer than a chunk, files cut or failing
// while threads read them, failed writes), held byte for byte and offset for
// offset to the reference model.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "batch.hpp"
#include "changing_file.hpp"
#include "implementations.hpp"
#include "random_lines.hpp"
#include "reference.hpp"
#include "string_sys.hpp"

namespace {

using testing_support::ChangingFileSys;
using testing_support::TemporaryFile;

const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

struct Plan {
  unsigned threads;
  std::size_t chunkBytes;
};

const Plan kPlans[] = {{1, 64}, {2, 7}, {3, 301}, {8, 64}, {8, 4096}, {3, 1}, {2, 20}};

cardcheck::ParallelPlan planOf(const Plan& plan) {
  cardcheck::ParallelPlan parallel;
  parallel.threads = plan.threads;
  parallel.chunksInFlight = 2 * plan.threads;
  parallel.chunkBytes = plan.chunkBytes;
  parallel.minBytes = 0;
  parallel.minLines = 0;
  return parallel;
}

struct ParallelRun {
  std::string output;
  cardcheck::IoFailure failure;
  off_t offset;
};

ParallelRun runParallel(ChangingFileSys& sys, const Plan& plan,
                        const cardcheck::Implementation& implementation) {
  std::vector<char> in(64), out(4096);
  const auto failure =
      cardcheck::runBatch(sys, sys.file, 1, in, out, implementation, 4 * kPage, planOf(plan));
  return {sys.output, failure, lseek(sys.file, 0, SEEK_CUR)};
}

// Output and offset of the same bytes read by read(2) on one thread.
ParallelRun model(std::string_view input) {
  testing_support::StringSys sys;
  sys.input = input;
  std::vector<char> in(64), out(4096);
  const auto failure = cardcheck::runBatch(sys, 0, 1, in, out);
  EXPECT_EQ(sys.output, reference::runBatch(input));
  return {sys.output, failure, static_cast<off_t>(sys.position)};
}

// A batch whose count ends anywhere: before the last line, at it, after it.
std::string batchWithAnyCount(std::mt19937& random, int lines) {
  std::string batch = testing_support::fileBatch(random, lines, 200);
  const std::size_t countEnd = batch.find('\n');
  return std::to_string(random() % static_cast<unsigned>(lines + 8)) + batch.substr(countEnd);
}

TEST(Parallel, RandomBatchesGiveWhatOneThreadGives) {
  std::mt19937 random(71);
  for (int round = 0; round < 12; ++round) {
    const std::string input = batchWithAnyCount(random, 600);
    const ParallelRun expected = model(input);
    for (const auto& implementation : testing_support::supportedImplementations()) {
      for (const Plan& plan : kPlans) {
        TemporaryFile file(input);
        ChangingFileSys sys;
        sys.file = file.fd;
        const ParallelRun run = runParallel(sys, plan, implementation);
        ASSERT_FALSE(run.failure);
        ASSERT_EQ(run.output, expected.output)
            << implementation.name << ", " << plan.threads << " threads, chunks of "
            << plan.chunkBytes << ", round " << round;
        ASSERT_EQ(run.offset, expected.offset);
      }
    }
  }
}

// The region maps the rest of the file in one piece; cut it as it is
// mapped, or just after, anywhere past the first page.
TEST(Parallel, FileCutWhileThreadsReadEndsAtItsNewEnd) {
  std::mt19937 random(72);
  for (int round = 0; round < 40; ++round) {
    const std::string input = testing_support::fileBatch(random, 1500, 200);
    for (const Plan& plan : kPlans) {
      TemporaryFile file(input);
      ChangingFileSys sys;
      sys.file = file.fd;
      sys.cutAtMap = 1 + static_cast<int>(random() % 3);
      sys.cutAfterMapping = random() % 2 == 0;
      sys.cutBeyondMap = static_cast<off_t>(kPage + random() % (input.size() / 2));
      const ParallelRun run = runParallel(sys, plan, cardcheck::bestImplementation());
      const off_t cutTo = sys.cutTo < 0 ? static_cast<off_t>(input.size()) : sys.cutTo;
      const ParallelRun expected =
          model(std::string_view(input).substr(0, static_cast<std::size_t>(cutTo)));
      SCOPED_TRACE(::testing::Message()
                   << plan.threads << " threads, chunks of " << plan.chunkBytes << ", round "
                   << round << ", cut at map " << sys.cutAtMap << " to " << cutTo);
      ASSERT_FALSE(run.failure);
      ASSERT_EQ(run.output, expected.output);
      ASSERT_EQ(run.offset, expected.offset);
    }
  }
}

// The size says more than the pages hold: threads fault where the bytes
// end; read(2) from there is a short read or EIO.
TEST(Parallel, PagesThatFaultEndTheInputOrFailWithTheReadError) {
  std::mt19937 random(73);
  for (int round = 0; round < 20; ++round) {
    const std::string input = testing_support::fileBatch(random, 3000, 100);
    const std::size_t readable = kPage * (1 + random() % (input.size() / kPage - 1));
    const std::string_view there = std::string_view(input).substr(0, readable);
    for (const bool eio : {false, true}) {
      for (const Plan& plan : kPlans) {
        TemporaryFile file{std::string(there)};
        ChangingFileSys sys;
        sys.file = file.fd;
        sys.reportedSize = static_cast<off_t>(input.size());
        if (eio) sys.readFailsFrom = static_cast<off_t>(readable);
        const ParallelRun run = runParallel(sys, plan, cardcheck::bestImplementation());
        const ParallelRun expected = model(there);
        SCOPED_TRACE(::testing::Message()
                     << plan.threads << " threads, chunks of " << plan.chunkBytes << ", round "
                     << round << ", readable " << readable << (eio ? ", EIO" : ", short"));
        const reference::ReadFailure failing = reference::runBatchFailingAfter(there);
        if (!eio || !failing.reported) {
          ASSERT_FALSE(run.failure);
          ASSERT_EQ(run.output, expected.output);
          if (!eio) {
            ASSERT_EQ(run.offset, expected.offset);
          }
          continue;
        }
        ASSERT_EQ(run.output, failing.output);
        ASSERT_STREQ(run.failure.operation, "read");
        ASSERT_EQ(run.failure.error, EIO);
      }
    }
  }
}

// A failed write stops the workers; what was written is a prefix of the
// verdicts, and nothing follows the failure.
TEST(Parallel, WriteFailureStopsWithTheVerdictsBeforeIt) {
  std::mt19937 random(74);
  for (int round = 0; round < 30; ++round) {
    const std::string input = testing_support::fileBatch(random, 2000, 60);
    const ParallelRun expected = model(input);
    for (const Plan& plan : kPlans) {
      TemporaryFile file(input);
      ChangingFileSys sys;
      sys.file = file.fd;
      sys.failWriteAt = random() % (expected.output.size() + 1);
      const ParallelRun run = runParallel(sys, plan, cardcheck::bestImplementation());
      ASSERT_EQ(run.output, expected.output.substr(0, sys.failWriteAt));
      ASSERT_STREQ(run.failure.operation, "write");
      ASSERT_EQ(run.failure.error, ENOSPC);
    }
  }
}

}  // namespace
