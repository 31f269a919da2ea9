// The pipeline in-process: tiny chunks and forced thread counts, on
// real files with every edge (the count ending mid-file, early end, CR LF
// across chunk boundaries, lines longer than a chunk, files cut or failing
// while threads read them, failed writes), held byte for byte and offset for
// offset to the reference model.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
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

// Allocation that fails on request: the allocation numbered
// failingAllocation (from 0, counted from when it is set) throws
// std::bad_alloc, and with failFromThereOn every one after it too. Any
// thread may allocate.
namespace {
std::atomic<long> allocationsBeforeFailure{-1};  // -1: none fails
std::atomic<bool> failFromThereOn{false};
}  // namespace

// Not inlined: the compiler would take the free() of what new returned for
// a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (allocationsBeforeFailure.load(std::memory_order_relaxed) >= 0) {
    const long before = allocationsBeforeFailure.fetch_sub(1, std::memory_order_relaxed);
    if (before == 0 || (before < 0 && failFromThereOn.load(std::memory_order_relaxed))) {
      allocationsBeforeFailure.store(failFromThereOn ? 0 : -1, std::memory_order_relaxed);
      throw std::bad_alloc();
    }
  }
  if (void* memory = std::malloc(size != 0 ? size : 1)) return memory;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return operator new(size); }
[[gnu::noinline]] void operator delete(void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete[](void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
// The nothrow forms too, which GoogleTest 1.16 uses: left to the runtime,
// AddressSanitizer's new would meet the free() above.
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
[[gnu::noinline]] void operator delete(void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}
[[gnu::noinline]] void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}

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
  CARDCHECK_SKIP_UNLESS_SIGBUS_DELIVERED();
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
  CARDCHECK_SKIP_UNLESS_SIGBUS_DELIVERED();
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
        const auto failure = cardcheck::runBatch(
            sys, sys.file, 1, in, out, cardcheck::bestImplementation(), 4 * kPage, planOf(plan));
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
// for in pages that are gone: at any fstat, with the count ending anywhere.
// What was confirmed may still be written; the rest is the file as cut.
// So the output is the one thread's on the file up to the cut or up to a
// line end past it.
TEST(Parallel, FileCutAfterTheConfirmationEndsAtALineEnd) {
  CARDCHECK_SKIP_UNLESS_SIGBUS_DELIVERED();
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

}  // namespace
