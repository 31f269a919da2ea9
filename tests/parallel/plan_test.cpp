// The thread plan: the plan the limits and the CPUs give, the affinity mask
// read past 1024 CPUs, and the plan the program makes for its files.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "changing_file.hpp"
#include "parallel/plan.hpp"

namespace {

using cardcheck::ContainerLimits;
using testing_support::TemporaryFile;

constexpr std::uint64_t kNone = ContainerLimits::kNone;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

struct PlanCase {
  const char* name;
  unsigned cpus;
  std::uint64_t cpuQuota;
  std::uint64_t memoryBytes;
  unsigned threads;
  unsigned chunksInFlight;
  bool writerHasCpu;
};

TEST(Plan, ThreadsFollowTheCpusTheQuotaAndTheMemory) {
  // What a plan of n workers and c chunks in flight holds: the margin,
  // their read buffers and the chunks' verdict bits.
  const auto holding = [](std::uint64_t workers, std::uint64_t chunks) {
    return cardcheck::detail::kMemoryMargin +
           cardcheck::detail::planFootprint(workers, chunks, cardcheck::ParallelPlan{}.chunkBytes);
  };
  constexpr unsigned kPer = cardcheck::detail::kChunksPerThread;
  const std::vector<PlanCase> cases = {
      {"15 CPUs, no limits: eight threads, the writer on a CPU of its own", 15, kNone, kNone, 8,
       8 * kPer, true},
      {"9 CPUs: eight workers and the writer", 9, kNone, kNone, 8, 8 * kPer, true},
      {"8 CPUs: the writer shares one", 8, kNone, kNone, 8, 8 * kPer, false},
      {"5 CPUs", 5, kNone, kNone, 5, 5 * kPer, false},
      {"4 CPUs", 4, kNone, kNone, 4, 4 * kPer, false},
      {"one CPU", 1, kNone, kNone, 0, 0, false},
      {"the mask unread", 0, kNone, kNone, 0, 0, false},
      {"a quota of one CPU", 15, 1, kNone, 0, 0, false},
      {"a quota of 1.5 CPUs, rounded up: the writer shares them", 15, 2, kNone, 2, 2 * kPer, false},
      {"a quota above the CPUs", 3, 6, kNone, 3, 3 * kPer, false},
      {"a quota of 12 CPUs among 15: the writer has one", 15, 12, kNone, 8, 8 * kPer, true},
      {"16 MiB: one thread", 15, kNone, 16 * kMiB, 0, 0, false},
      {"just below two workers with a chunk each", 15, kNone, holding(2, 2) - 1, 0, 0, false},
      {"just two workers with a chunk each: the writer has a CPU", 15, kNone, holding(2, 2), 2, 2,
       true},
      {"fewer chunks in flight", 15, kNone, holding(8, 9), 8, 9, true},
      {"fewer threads", 15, kNone, holding(4, 4), 4, 4, true},
      {"a chunk short of the full plan", 15, kNone, holding(8, std::uint64_t{8} * kPer) - 1, 8,
       8 * kPer - 1, true},
      {"40 MiB: eight threads, fewer chunks (a chunk's bits may take 128 KiB)", 15, kNone,
       40 * kMiB, 8, 54, true},
      {"1 GiB", 15, kNone, 1024 * kMiB, 8, 8 * kPer, true},
  };
  for (const PlanCase& row : cases) {
    SCOPED_TRACE(row.name);
    const cardcheck::ParallelPlan plan =
        cardcheck::parallelPlan(row.cpus, ContainerLimits{row.cpuQuota, row.memoryBytes});
    EXPECT_EQ(plan.threads, row.threads);
    EXPECT_EQ(plan.chunksInFlight, row.chunksInFlight);
    EXPECT_EQ(plan.writerHasCpu(), row.writerHasCpu);
  }
}

TEST(Plan, SmallRegionsGetFewerWorkers) {
  const struct {
    unsigned threads;
    std::size_t chunks;
    unsigned workers;
  } cases[] = {
      {8, 1000, 8}, {8, 32, 8}, {8, 31, 7}, {8, 20, 5}, {8, 8, 2}, {8, 1, 2}, {3, 8, 2}, {2, 1, 2},
  };
  for (const auto& row : cases) {
    cardcheck::ParallelPlan plan = cardcheck::parallelPlan(15, {});
    plan.threads = row.threads;
    EXPECT_EQ(cardcheck::workersFor(plan, row.chunks), row.workers)
        << row.threads << " threads, " << row.chunks << " chunks";
  }
}

TEST(Plan, AffinityMaskGrowsPastTheKernelsCpus) {
  // A kernel with 3000 possible CPUs refuses smaller masks; this process
  // may run on every third.
  const auto kernel = [](pid_t, std::size_t bytes, cpu_set_t* set) {
    if (bytes * 8 < 3000) {
      errno = EINVAL;
      return -1;
    }
    for (std::size_t cpu = 0; cpu < 3000; cpu += 3) CPU_SET_S(cpu, bytes, set);
    return 0;
  };
  EXPECT_EQ(cardcheck::allowedCpus(kernel), 1000U);
  const auto refusing = [](pid_t, std::size_t, cpu_set_t*) {
    errno = EPERM;
    return -1;
  };
  EXPECT_EQ(cardcheck::allowedCpus(refusing), 0U);
}

TEST(Parallel, PlanFollowsTheCpusAndTheFiles) {
  // Files of minBytes and of a byte less, sparse.
  const off_t large = cardcheck::ParallelPlan{}.minBytes;
  TemporaryFile file("0\n");
  TemporaryFile small("0\n");
  TemporaryFile other("0\n");
  ASSERT_EQ(ftruncate(file.fd, large), 0);
  ASSERT_EQ(ftruncate(small.fd, large - 1), 0);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const auto usable = static_cast<unsigned>(CPU_COUNT(&all));
  EXPECT_EQ(cardcheck::allowedCpus(), usable);
  EXPECT_EQ(cardcheck::parallelPlanFor(file.fd, other.fd).threads,
            cardcheck::parallelPlan(usable, cardcheck::readContainerLimits("/")).threads);
  EXPECT_EQ(cardcheck::parallelPlanFor(file.fd, file.fd).threads, 0U);
  EXPECT_EQ(cardcheck::parallelPlanFor(small.fd, other.fd).threads, 0U);
  EXPECT_EQ(cardcheck::parallelPlanFor(pipeFds[0], other.fd).threads, 0U);
  close(pipeFds[0]);
  close(pipeFds[1]);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(cardcheck::parallelPlanFor(file.fd, other.fd).threads, 0U);
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

}  // namespace
