// The pipeline in-process on real files through the real system calls:
// tiny chunks and forced thread counts, with every edge (the count ending
// mid-file, early end, CR LF across chunk boundaries, lines longer than a
// chunk, files cut with ftruncate or short of their size while threads
// read them, failed writes), held byte for byte and offset for offset to
// the reference model; and eight threads writing into a real pipe, whose
// pages its readers copy, splice, tee and hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "batch.hpp"
#include "changing_file.hpp"
#include "failing_allocation.hpp"
#include "implementations.hpp"
#include "pipe.hpp"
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

template <class Sys>
ParallelRun runParallel(Sys& sys, const Plan& plan,
                        const cardcheck::Implementation& implementation) {
  std::vector<char> in(64), out(4096);
  const auto failure = cardcheck::runBatch(sys, sys.file, 1, in, out, implementation, planOf(plan));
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

// The file is cut at some positional read, to anywhere past the first
// page, just before the read or just after it: what was read before may
// still be decided and written, as read(2)'s blocks are; the rest is the
// file as cut. So the output is the one thread's on the file up to the cut
// or up to a line end past it.
TEST(Parallel, FileCutWhileThreadsReadEndsAtItsNewEnd) {
  std::mt19937 random(72);
  for (int round = 0; round < 40; ++round) {
    const std::string input = testing_support::fileBatch(random, 1500, 200);
    for (const Plan& plan : kPlans) {
      TemporaryFile file(input);
      ChangingFileSys sys;
      sys.file = file.fd;
      sys.cutAtPositionalRead = 1 + static_cast<int>(random() % 40);
      sys.cutAfterReading = random() % 2 == 0;
      sys.cutBeyond = static_cast<off_t>(kPage + random() % (input.size() / 2));
      const ParallelRun run = runParallel(sys, plan, cardcheck::bestImplementation());
      const off_t cutTo = sys.cutTo < 0 ? static_cast<off_t>(input.size()) : sys.cutTo.load();
      SCOPED_TRACE(::testing::Message()
                   << plan.threads << " threads, chunks of " << plan.chunkBytes << ", round "
                   << round << ", cut at read " << sys.cutAtPositionalRead << " to " << cutTo);
      ASSERT_FALSE(run.failure);
      bool matched = false;
      for (auto end = static_cast<std::size_t>(cutTo); !matched; end = input.find('\n', end) + 1) {
        const ParallelRun expected = model(std::string_view(input).substr(0, end));
        matched = run.output == expected.output && run.offset == expected.offset;
        if (end == input.size() || input.find('\n', end) == std::string::npos) break;
      }
      ASSERT_TRUE(matched) << run.output.size() << " bytes of verdicts, offset " << run.offset;
    }
  }
}

// The size says more than the file holds: the threads' reads come back
// short where the bytes end; read(2) from there is the end of input or
// EIO.
TEST(Parallel, SizeBeyondTheBytesEndsTheInputOrFailsWithTheReadError) {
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

// No memory for a thread, a slot or a chunk's verdicts, at any allocation
// the threads make as they start or run: the one thread takes the rest of
// the file, with exact output and no failure.
TEST(Parallel, NoMemoryFallsBackToTheOneThread) {
  std::mt19937 random(75);
  const std::string input = testing_support::fileBatch(random, 1500, 40);
  const ParallelRun expected = model(input);
  for (const bool fromThereOn : {false, true}) {
    for (long allocation = 0; allocation < 40; ++allocation) {
      for (const Plan& plan : {Plan{3, 301}, Plan{8, 64}}) {
        TemporaryFile file(input);
        ChangingFileSys sys;
        sys.file = file.fd;
        sys.output.reserve(expected.output.size() + 64);  // the seam's own never fails
        std::vector<char> in(64), out(4096);
        failFromThereOn = fromThereOn;
        allocationsBeforeFailure = allocation;
        const auto failure = cardcheck::runBatch(sys, sys.file, 1, in, out,
                                                 cardcheck::bestImplementation(), planOf(plan));
        allocationsBeforeFailure = -1;
        SCOPED_TRACE(::testing::Message()
                     << "allocation " << allocation << (fromThereOn ? " and on" : " alone") << ", "
                     << plan.threads << " threads");
        ASSERT_FALSE(failure);
        ASSERT_EQ(sys.output, expected.output);
        ASSERT_EQ(lseek(sys.file, 0, SEEK_CUR), expected.offset);
      }
    }
  }
}

// The file cut right after a chunk was confirmed against it (fstat reports
// the old size, then the file is cut), so that the count's end is looked
// for in bytes that are gone: at any fstat, with the count ending anywhere.
// What was confirmed may still be written; the rest is the file as cut.
// So the output is the one thread's on the file up to the cut or up to a
// line end past it.
TEST(Parallel, FileCutAfterTheConfirmationEndsAtALineEnd) {
  struct CutAfterFstatSys : ChangingFileSys {
    int fstats = 0;
    int cutAtFstat = 0;
    off_t cutSize = 0;
    int fstat(int fd, struct stat* status) {
      const int result = ChangingFileSys::fstat(fd, status);
      if (fd == file && ++fstats == cutAtFstat) {
        EXPECT_EQ(ftruncate(fd, cutSize), 0);
      }
      return result;
    }
  };
  std::mt19937 random(76);
  for (int round = 0; round < 20; ++round) {
    const std::string input = batchWithAnyCount(random, 300);
    for (const Plan& plan : kPlans) {
      // The last fstats are the confirmations of the last chunks, where
      // the count ends.
      int fstats = 0;
      {
        TemporaryFile file(input);
        CutAfterFstatSys sys;
        sys.file = file.fd;
        runParallel(sys, plan, cardcheck::bestImplementation());
        fstats = sys.fstats;
      }
      std::vector<int> cuts = {1 + static_cast<int>(random() % static_cast<unsigned>(fstats))};
      for (int cutAt = std::max(1, fstats - 6); cutAt <= fstats; ++cutAt) cuts.push_back(cutAt);
      for (const int cutAt : cuts) {
        TemporaryFile file(input);
        CutAfterFstatSys sys;
        sys.file = file.fd;
        sys.cutAtFstat = cutAt;
        sys.cutSize = static_cast<off_t>(kPage + random() % (input.size() - kPage));
        const ParallelRun run = runParallel(sys, plan, cardcheck::bestImplementation());
        SCOPED_TRACE(::testing::Message()
                     << plan.threads << " threads, chunks of " << plan.chunkBytes << ", round "
                     << round << ", cut at fstat " << cutAt << " of " << fstats << " to "
                     << sys.cutSize);
        ASSERT_FALSE(run.failure);
        bool matched = false;
        for (std::size_t end = static_cast<std::size_t>(sys.cutSize); !matched;
             end = input.find('\n', end) + 1) {
          const ParallelRun expected = model(std::string_view(input).substr(0, end));
          matched = run.output == expected.output && run.offset == expected.offset;
          if (end == input.size() || input.find('\n', end) == std::string::npos) break;
        }
        ASSERT_TRUE(matched) << run.output.size() << " bytes of verdicts, offset " << run.offset;
      }
    }
  }
}

// No memory while the plan reads the container's limits: one thread, no
// exception out of it.
TEST(Parallel, NoMemoryForThePlanKeepsToOneThread) {
  TemporaryFile file("0\n");
  TemporaryFile other("");
  ASSERT_EQ(ftruncate(file.fd, off_t{32} << 20), 0);  // sparse, large enough for threads
  const unsigned usual = cardcheck::parallelPlanFor(file.fd, other.fd).threads;
  for (const bool fromThereOn : {false, true}) {
    for (long allocation = 0; allocation < 30; ++allocation) {
      failFromThereOn = fromThereOn;
      allocationsBeforeFailure = allocation;
      const unsigned threads = cardcheck::parallelPlanFor(file.fd, other.fd).threads;
      allocationsBeforeFailure = -1;
      EXPECT_TRUE(threads == 0 || threads == usual) << "allocation " << allocation;
    }
  }
}

std::string readAll(int fd, std::size_t piece = 65536, bool slowly = false) {
  std::string received;
  std::vector<char> buffer(piece);
  for (ssize_t got; (got = read(fd, buffer.data(), piece)) != 0;) {
    if (got < 0 && errno == EAGAIN) {
      pollfd ready{fd, POLLIN, 0};
      poll(&ready, 1, -1);
      continue;
    }
    if (got < 0) break;
    received.append(buffer.data(), static_cast<std::size_t>(got));
    if (slowly && received.size() / piece % 64 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  }
  return received;
}

// What a non-blocking pipe holds now.
std::string readWhatIsThere(int fd) {
  std::string received;
  char buffer[65536];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
    received.append(buffer, static_cast<std::size_t>(got));
  }
  return received;
}

// Moves what arrives into a file with splice(2), then reads the file.
std::string spliceIntoFile(int fd) {
  TemporaryFile file("");
  while (splice(fd, nullptr, file.fd, nullptr, 1 << 20, 0) > 0) {
  }
  lseek(file.fd, 0, SEEK_SET);
  return readAll(file.fd);
}

// Tees what arrives into hold pipes in turn and reads it at once from the
// pipe itself; the hold pipes are read only once all are full, so their
// pages are read long after the writer went on: megabytes of verdicts
// later, more than the slots' texts hold together.
std::string teeAndHold(int fd) {
  testing_support::Pipe holds[3];
  for (testing_support::Pipe& hold : holds) fcntl(hold.read, F_SETFL, O_NONBLOCK);
  std::string now;
  std::string late;
  const auto readLate = [&] {
    for (testing_support::Pipe& hold : holds) late += readWhatIsThere(hold.read);
  };
  std::size_t current = 0;
  const auto teeOnce = [&] {
    const ssize_t teed = tee(fd, holds[current].write, std::size_t{1} << 30, SPLICE_F_NONBLOCK);
    if (teed > 0) {
      const std::size_t before = now.size();
      const auto wanted = static_cast<std::size_t>(teed);
      std::vector<char> buffer(wanted);
      while (now.size() - before < wanted) {
        const ssize_t got = read(fd, buffer.data(), wanted - (now.size() - before));
        if (got <= 0) break;
        now.append(buffer.data(), static_cast<std::size_t>(got));
      }
    }
    return teed;
  };
  for (;;) {
    ssize_t teed = teeOnce();
    if (teed > 0) continue;
    if (teed == 0) break;  // the writer is gone and all is read
    pollfd ready{fd, POLLIN, 0};
    poll(&ready, 1, -1);
    teed = teeOnce();
    if (teed > 0) continue;
    if (teed == 0) break;
    // Bytes wait, and the hold pipe is full.
    if (++current == std::size(holds)) {
      readLate();
      current = 0;
    }
  }
  readLate();
  EXPECT_TRUE(now == late) << "the pages read late differ from those read at once";
  return late;
}

// Card lines mostly in the one layout, as a real batch is: texts of
// whole pages per chunk.
std::string cardBatch(std::mt19937& random, int lines) {
  std::string batch = std::to_string(lines) + "\n";
  for (int line = 0; line < lines; ++line) {
    if (line % 97 == 0) {
      batch += testing_support::randomLineOfAnyShape(random, 30) + "\n";
      continue;
    }
    for (int digit = 0; digit < 19; ++digit) {
      batch += digit % 5 == 4 ? ' ' : static_cast<char>('0' + random() % 10);
    }
    batch += '\n';
  }
  return batch;
}

// Threads into a real pipe: every reader gets the one thread's output,
// whether it copies the bytes out, splices them into a file, tees them and
// reads them megabytes later, reads slowly, or reads from a non-blocking
// pipe: the writer copies its warm buffer into the pipe. A reader that
// leaves early, with SIGPIPE ignored, is the write failure.
TEST(Parallel, PipeReadersGetTheOneThreadsOutput) {
  struct sigaction ignore = {};
  struct sigaction old = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
  std::mt19937 random(77);
  const std::string input = cardBatch(random, 400000);
  const std::string expected = model(input).output;
  enum class Reader : unsigned char { copies, splices, tees, slow, nonBlocking, leaves };
  const struct {
    const char* name;
    Reader reader;
  } readers[] = {
      {"read(2)", Reader::copies},
      {"splice(2) into a file", Reader::splices},
      {"tee(2) into pipes read late", Reader::tees},
      {"slow read(2)", Reader::slow},
      {"non-blocking pipe, slow read(2)", Reader::nonBlocking},
      {"closed after 100 KB", Reader::leaves},
  };
  struct Pipeline {
    unsigned threads;
    std::size_t chunkBytes;
    unsigned chunksInFlight;
  };
  for (const Pipeline plan :
       {Pipeline{8, 256 << 10, 8}, Pipeline{8, 1 << 20, 16}, Pipeline{7, 256 << 10, 14}}) {
    cardcheck::ParallelPlan parallel = planOf({plan.threads, plan.chunkBytes});
    parallel.chunksInFlight = plan.chunksInFlight;
    for (const auto& reader : readers) {
      SCOPED_TRACE(::testing::Message() << reader.name << ", " << plan.threads
                                        << " threads, chunks of " << plan.chunkBytes);
      TemporaryFile file(input);
      testing_support::Pipe pipe;
      if (reader.reader == Reader::nonBlocking) {
        fcntl(pipe.write, F_SETFL, fcntl(pipe.write, F_GETFL) | O_NONBLOCK);
      }
      std::string received;
      std::thread reading([&] {
        switch (reader.reader) {
          case Reader::copies:
            received = readAll(pipe.read);
            break;
          case Reader::splices:
            received = spliceIntoFile(pipe.read);
            break;
          case Reader::tees:
            received = teeAndHold(pipe.read);
            break;
          case Reader::slow:
          case Reader::nonBlocking:
            received = readAll(pipe.read, 4000, true);
            break;
          case Reader::leaves:
            for (char buffer[4096]; received.size() < 100000;) {
              const ssize_t got = read(pipe.read, buffer, sizeof buffer);
              if (got <= 0) break;
              received.append(buffer, static_cast<std::size_t>(got));
            }
            close(pipe.read);
            pipe.read = -1;
            break;
        }
      });
      cardcheck::PosixSys sys;
      std::vector<char> in(64), out(cardcheck::kOutputBlock);
      const cardcheck::IoFailure failure = cardcheck::runBatch(
          sys, file.fd, pipe.write, in, out, cardcheck::bestImplementation(), parallel);
      pipe.write = -1;  // closed by the run
      if (reading.joinable()) reading.join();
      if (reader.reader == Reader::leaves) {
        EXPECT_STREQ(failure.operation, "write");
        EXPECT_EQ(failure.error, EPIPE);
        EXPECT_TRUE(expected.compare(0, received.size(), received) == 0);
        continue;
      }
      EXPECT_FALSE(failure);
      EXPECT_EQ(received.size(), expected.size());
      EXPECT_TRUE(received == expected);  // megabytes: not printed
    }
  }
  // Not a pipe: /dev/full fails as with write(2).
  TemporaryFile file(input);
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  cardcheck::PosixSys sys;
  std::vector<char> in(64), out(cardcheck::kOutputBlock);
  const cardcheck::IoFailure failure = cardcheck::runBatch(
      sys, file.fd, full, in, out, cardcheck::bestImplementation(), planOf({8, 1 << 20}));
  EXPECT_STREQ(failure.operation, "write");
  EXPECT_EQ(failure.error, ENOSPC);
  sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
