// The CPUs and limits the thread plan reads outside Linux's cgroups, on
// every system: the generic POSIX backend's count online and affinity
// mask, and Windows' processor groups, process affinity and job object,
// each turned into a plan from made-up values; then, on the backend built,
// its real readers (under wine for Windows, whose values are wine's: only
// their sanity is checked) and the plan for standard input.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "parallel/plan.hpp"

#if CARDCHECK_BACKEND_POSIX
#include <stdlib.h>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#endif
#endif
#if CARDCHECK_BACKEND_WINDOWS
#include "win32_handles.hpp"
#endif

namespace {

using cardcheck::ContainerLimits;
using cardcheck::JobObjectView;
using cardcheck::WindowsCpus;
using namespace cardcheck::detail::job;

constexpr std::uint64_t kNone = ContainerLimits::kNone;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

struct PosixCase {
  const char* name;
  long online;
  unsigned allowed;
  unsigned cpus;
  unsigned threads;
};

TEST(PlanCpus, PosixCpusAreTheMaskWithinTheCountOnline) {
  const std::vector<PosixCase> cases = {
      {"no mask (macOS): the count online", 10, 0, 10, 8},
      {"a mask narrower than the count", 16, 3, 3, 3},
      {"a mask wider than the CPUs online (one taken offline since)", 2, 4, 2, 2},
      {"sysconf failed: the mask alone", -1, 4, 4, 4},
      {"sysconf said 0: the mask alone", 0, 6, 6, 6},
      {"neither known: one thread", -1, 0, 0, 0},
      {"one CPU online", 1, 0, 1, 0},
      {"a count past what unsigned holds", std::numeric_limits<long>::max(), 0,
       static_cast<unsigned>(std::numeric_limits<int>::max()), 8},
  };
  for (const PosixCase& row : cases) {
    SCOPED_TRACE(row.name);
    const unsigned cpus = cardcheck::usableCpus(row.online, row.allowed);
    EXPECT_EQ(cpus, row.cpus);
    EXPECT_EQ(cardcheck::parallelPlan(cpus, ContainerLimits{}).threads, row.threads);
  }
}

struct WindowsCase {
  const char* name;
  WindowsCpus cpus;
  JobObjectView job;
  unsigned usable;
  std::uint64_t cpuQuota;
  std::uint64_t memoryBytes;
  unsigned threads;
  unsigned chunksInFlight;
};

// A job whose CPU rate was read as these flags and this DWORD.
JobObjectView rateJob(std::uint32_t flags, std::uint32_t rate) {
  return {.cpuRateRead = true, .cpuRateFlags = flags, .cpuRate = rate};
}

// A job whose limits were read as these flags and limits.
JobObjectView memoryJob(std::uint32_t flags, std::uint64_t process, std::uint64_t job) {
  return {.memoryRead = true,
          .limitFlags = flags,
          .processMemoryLimit = process,
          .jobMemoryLimit = job};
}

TEST(PlanCpus, WindowsPlanFollowsGroupsAffinityAndTheJob) {
  // 16 processors in one group, all of them this process's.
  const WindowsCpus sixteen{.active = 16, .maskRead = true, .processMask = 0xffff};
  const std::uint32_t hardCap = kRateEnable | kRateHardCap;
  // Memory for the margin, n workers' buffers and c chunks in flight.
  const auto holding = [](std::uint64_t workers, std::uint64_t chunks) {
    return cardcheck::detail::kMemoryMargin +
           cardcheck::detail::planFootprint(workers, chunks, cardcheck::ParallelPlan{}.chunkBytes);
  };
  const std::vector<WindowsCase> cases = {
      {"16 processors, no job", sixteen, {}, 16, kNone, kNone, 8, 64},
      {"4 processors",
       {.active = 4, .maskRead = true, .processMask = 0xf},
       {},
       4,
       kNone,
       kNone,
       4,
       32},
      {"one processor",
       {.active = 1, .maskRead = true, .processMask = 1},
       {},
       1,
       kNone,
       kNone,
       0,
       0},
      // Processor groups.
      {"128 processors in two groups, threads in one: its 64",
       {.active = 128, .maskRead = true, .processMask = ~std::uint64_t{0}},
       {},
       64,
       kNone,
       kNone,
       8,
       64},
      {"threads in two of three groups of 2: those groups' 4",
       {.active = 6, .maskRead = true, .processMask = 0, .activeInGroups = 4},
       {},
       4,
       kNone,
       kNone,
       4,
       32},
      {"threads in several groups, the groups unread: every processor",
       {.active = 130, .maskRead = true, .processMask = 0},
       {},
       130,
       kNone,
       kNone,
       8,
       64},
      // The affinity.
      {"a mask of 2 of 16 processors (start /affinity A)",
       {.active = 16, .maskRead = true, .processMask = 0b1010},
       {},
       2,
       kNone,
       kNone,
       2,
       16},
      {"the mask unread: every processor", {.active = 6}, {}, 6, kNone, kNone, 6, 48},
      {"the count failed: the mask",
       {.maskRead = true, .processMask = 0b111},
       {},
       3,
       kNone,
       kNone,
       3,
       24},
      {"nothing read: one thread", {}, {}, 0, kNone, kNone, 0, 0},
      // The job's CPU rate: of all the system's processors.
      {"a hard cap of 25% of 16: 4 CPUs", sixteen, rateJob(hardCap, 2500), 16, 4, kNone, 4, 32},
      {"a hard cap of 10% of 16: 1.6, rounded up", sixteen, rateJob(hardCap, 1000), 16, 2, kNone, 2,
       16},
      {"a hard cap of 5% of 16: less than one CPU", sixteen, rateJob(hardCap, 500), 16, 1, kNone, 0,
       0},
      {"a cap of 12.5% of 32 with 8 of them in the mask: 4, not 1",
       {.active = 32, .maskRead = true, .processMask = 0xff},
       rateJob(hardCap, 1250),
       8,
       4,
       kNone,
       4,
       32},
      {"MIN_MAX_RATE: MaxRate 50% (high half), MinRate 10%", sixteen,
       rateJob(kRateEnable | kRateMinMax, (5000U << 16) | 1000U), 16, 8, kNone, 8, 64},
      {"MIN_MAX_RATE: MaxRate 20% of 16", sixteen,
       rateJob(kRateEnable | kRateMinMax, (2000U << 16) | 500U), 16, 4, kNone, 4, 32},
      {"a weight is no cap", sixteen, rateJob(kRateEnable | kRateWeightBased, 1), 16, kNone, kNone,
       8, 64},
      {"a rate without the hard cap flag is no cap", sixteen, rateJob(kRateEnable, 2500), 16, kNone,
       kNone, 8, 64},
      {"rate control not enabled", sixteen, rateJob(kRateHardCap, 2500), 16, kNone, kNone, 8, 64},
      {"a hard cap of 0 is none", sixteen, rateJob(hardCap, 0), 16, kNone, kNone, 8, 64},
      {"a hard cap past 100% is none", sixteen, rateJob(hardCap, 20000), 16, kNone, kNone, 8, 64},
      {"a cap with the processors uncounted is none",
       {.maskRead = true, .processMask = 0xf},
       rateJob(hardCap, 2500),
       4,
       kNone,
       kNone,
       4,
       32},
      {"the rate unread, its fields set: no cap",
       sixteen,
       {.cpuRateFlags = hardCap, .cpuRate = 2500},
       16,
       kNone,
       kNone,
       8,
       64},
      // The job's memory: the commit limits.
      {"a job limit with room for four chunks: fewer threads", sixteen,
       memoryJob(kLimitJobMemory, 0, holding(4, 4)), 16, kNone, holding(4, 4), 4, 4},
      {"a process limit with room for nine chunks under a job's 1 GiB: fewer chunks", sixteen,
       memoryJob(kLimitProcessMemory | kLimitJobMemory, holding(8, 9), 1024 * kMiB), 16, kNone,
       holding(8, 9), 8, 9},
      {"a job limit of 16 MiB: one thread", sixteen, memoryJob(kLimitJobMemory, 0, 16 * kMiB), 16,
       kNone, 16 * kMiB, 0, 0},
      {"limits whose flags are clear are none", sixteen, memoryJob(0, 16 * kMiB, 16 * kMiB), 16,
       kNone, kNone, 8, 64},
      {"the limits unread, their fields set: no limit",
       sixteen,
       {.limitFlags = kLimitJobMemory, .jobMemoryLimit = 16 * kMiB},
       16,
       kNone,
       kNone,
       8,
       64},
      {"a cap of 2 CPUs and 40 MiB: the tighter of each",
       sixteen,
       {.cpuRateRead = true,
        .cpuRateFlags = hardCap,
        .cpuRate = 1250,
        .memoryRead = true,
        .limitFlags = kLimitJobMemory,
        .jobMemoryLimit = 40 * kMiB},
       16,
       2,
       40 * kMiB,
       2,
       16},
  };
  for (const WindowsCase& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(cardcheck::usableCpus(row.cpus), row.usable);
    const ContainerLimits limits = cardcheck::jobLimits(row.job, row.cpus.active);
    EXPECT_EQ(limits.cpuQuota, row.cpuQuota);
    EXPECT_EQ(limits.memoryBytes, row.memoryBytes);
    const cardcheck::ParallelPlan plan = cardcheck::parallelPlan(row.cpus, row.job);
    EXPECT_EQ(plan.threads, row.threads);
    EXPECT_EQ(plan.chunksInFlight, row.chunksInFlight);
  }
}

#if CARDCHECK_BACKEND_POSIX

// An empty temporary file of a given size, sparse, unlinked.
struct SizedFile {
  int fd;
  explicit SizedFile(off_t size) {
    char path[] = "/tmp/cardcheck-plan-XXXXXX";
    fd = mkstemp(path);
    unlink(path);
    EXPECT_EQ(ftruncate(fd, size), 0);
  }
  ~SizedFile() { close(fd); }
  SizedFile(const SizedFile&) = delete;
  SizedFile& operator=(const SizedFile&) = delete;
};

TEST(PlanCpus, PosixPlanReadsTheCpusForLargeFilesOnly) {
  const long online = cardcheck::onlineCpus();
  EXPECT_GE(online, 1);
#if defined(__linux__)
  // Here the mask is known, and is this process's.
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(cardcheck::maskedCpus(), static_cast<unsigned>(CPU_COUNT(&all)));
#endif
  const off_t large = cardcheck::ParallelPlan{}.minBytes;
  const SizedFile file(large);
  const SizedFile small(large - 1);
  const SizedFile other(0);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const unsigned expected =
      cardcheck::parallelPlan(cardcheck::usableCpus(online, cardcheck::maskedCpus()), {}).threads;
  EXPECT_EQ(cardcheck::parallelPlanFor(file.fd, other.fd).threads, expected);
  EXPECT_EQ(cardcheck::parallelPlanFor(file.fd, file.fd).threads, 0U);
  EXPECT_EQ(cardcheck::parallelPlanFor(small.fd, other.fd).threads, 0U);
  EXPECT_EQ(cardcheck::parallelPlanFor(pipeFds[0], other.fd).threads, 0U);
  close(pipeFds[0]);
  close(pipeFds[1]);
#if defined(__linux__)
  // Pinned to one CPU: the mask, not the count online, decides.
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
#endif
}

#endif

#if CARDCHECK_BACKEND_WINDOWS

using testing_support::Pipe;
using testing_support::TemporaryFile;

TEST(PlanCpus, WindowsReadersGiveSaneValues) {
  const WindowsCpus cpus = cardcheck::readWindowsCpus();
  EXPECT_GE(cpus.active, 1U);
  const unsigned usable = cardcheck::usableCpus(cpus);
  EXPECT_GE(usable, 1U);
  EXPECT_LE(usable, cpus.active);
  // The job this process is in, if any (none under wine).
  const ContainerLimits own = cardcheck::jobLimits(cardcheck::readJobObject(nullptr), cpus.active);
  if (own.cpuQuota != kNone) {
    EXPECT_GE(own.cpuQuota, 1U);
    EXPECT_LE(own.cpuQuota, cpus.active);
  }
  // A job of the test's own: what Windows keeps of its limits is read back;
  // wine keeps none, and a hard cap it refuses.
  const HANDLE job = CreateJobObjectW(nullptr, nullptr);
  ASSERT_NE(job, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_JOB_MEMORY;
  limits.JobMemoryLimit = 64 * kMiB;
  const bool memorySet = SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                                 sizeof limits) != FALSE;
  JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate = {};
  rate.ControlFlags = JOB_OBJECT_CPU_RATE_CONTROL_ENABLE | JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP;
  rate.CpuRate = 2500;
  const bool rateSet =
      SetInformationJobObject(job, JobObjectCpuRateControlInformation, &rate, sizeof rate) != FALSE;
  const JobObjectView view = cardcheck::readJobObject(job);
  const ContainerLimits read = cardcheck::jobLimits(view, 16);
  if (memorySet && view.memoryRead && view.limitFlags != 0) {
    EXPECT_EQ(read.memoryBytes, 64 * kMiB);
  } else {
    EXPECT_EQ(read.memoryBytes, kNone);
  }
  if (rateSet && view.cpuRateRead) {
    EXPECT_EQ(read.cpuQuota, 4U);
  } else if (!rateSet) {
    EXPECT_EQ(read.cpuQuota, kNone);
  }
  CloseHandle(job);
}

TEST(PlanCpus, WindowsPlanReadsTheCpusForLargeFilesOnly) {
  const LONGLONG large = cardcheck::ParallelPlan{}.minBytes;
  TemporaryFile file("0\n");
  TemporaryFile small("0\n");
  TemporaryFile other("0\n");
  for (const auto& [handle, size] : {std::pair{file.handle, large}, {small.handle, large - 1}}) {
    LARGE_INTEGER end{};
    end.QuadPart = size;
    ASSERT_TRUE(SetFilePointerEx(handle, end, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(handle));
  }
  // The same file through another handle: the same volume and index.
  HANDLE again = INVALID_HANDLE_VALUE;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), file.handle, GetCurrentProcess(), &again, 0,
                              FALSE, DUPLICATE_SAME_ACCESS));
  Pipe pipe;
  const unsigned expected =
      cardcheck::parallelPlan(cardcheck::readWindowsCpus(), cardcheck::readJobObject(nullptr))
          .threads;
  EXPECT_EQ(cardcheck::parallelPlanForHandles(file.handle, other.handle).threads, expected);
  EXPECT_EQ(cardcheck::parallelPlanForHandles(file.handle, pipe.write).threads, expected);
  EXPECT_EQ(cardcheck::parallelPlanForHandles(file.handle, file.handle).threads, 0U);
  EXPECT_EQ(cardcheck::parallelPlanForHandles(file.handle, again).threads, 0U);
  EXPECT_EQ(cardcheck::parallelPlanForHandles(small.handle, other.handle).threads, 0U);
  EXPECT_EQ(cardcheck::parallelPlanForHandles(pipe.read, other.handle).threads, 0U);
  CloseHandle(again);
}

#endif

}  // namespace
