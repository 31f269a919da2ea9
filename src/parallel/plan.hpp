// How many threads decide the lines of a large regular file, and how many
// chunks they keep in flight: from the CPUs this process may run on and the
// limits the system sets on its CPU time and memory. Knows nothing of
// cards.
//
// The rules are pure functions that turn what the system says
// (io/limits.hpp) into a plan, touching nothing, which the tests feed
// made-up values; what each system says is read by its backend's readers
// (Linux: the affinity mask and the cgroups, io/posix_cpus.hpp and
// io/cgroups.hpp; the generic POSIX backend: the CPUs online and the
// affinity mask where there is one; Windows: the processors, the process
// affinity and the job object, io/windows_cpus.hpp). parallelPlanFor() is
// what the program calls: the one place that asks the readers.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

#include "io/limits.hpp"
#include "io/platform.hpp"

#if CARDCHECK_BACKEND_WINDOWS
#include "io/windows_cpus.hpp"
#else
#include "io/posix_cpus.hpp"
#endif
#if CARDCHECK_BACKEND_LINUX
#include "io/cgroups.hpp"
#endif

namespace cardcheck {

// How the lines of a large regular file are shared out. Measured on 15
// CPUs with batches in the page cache: 1 MiB chunks beat 512 KiB and 2 MiB
// ones; threads took 11% off at 20 MB and nothing at 6, 10 or 16 MB, so
// only files with more than 16 MiB left are shared out.
struct ParallelPlan {
  unsigned threads = 0;                           // workers; 0 keeps to one thread
  unsigned chunksInFlight = 0;                    // decided or being decided ahead of the writer
  std::size_t chunkBytes = std::size_t{1} << 20;  // a chunk of the file per task
  off_t minBytes = off_t{16} << 20;               // left to read for threads to pay
  std::uint32_t minLines = 1 << 16;               // lines still to decide, likewise
  unsigned cpus = 0;  // the CPUs (or the quota's, where fewer) planned for

  // Whether the writer has a CPU beside the workers': then waiting threads
  // may spin, taking no CPU another needs.
  bool writerHasCpu() const { return threads < cpus; }
};

namespace detail {

// Threads stop paying near eight, when the memory bandwidth is used up
// (measured on 15 CPUs: 12 threads were no faster).
inline constexpr unsigned kMaxThreads = 8;

// The most a worker's read buffer takes (parallel/chunk_reads.hpp: a piece
// of 128 KiB, the byte before it, the tail of the line that runs past it,
// and a page to put the bytes at their place in one).
inline constexpr std::uint64_t kReadBufferBytes = std::uint64_t{136} << 10;

// Chunks in flight per worker: decided ahead of the writer, so that a
// worker late with its chunk (preempted, or its CPU woken late) holds the
// others up only once all the slots ahead are full. Their bits are all a
// slot keeps: at most 128 KiB for a 1 MiB chunk, allocated but touched only
// as lines fill them (6.5 KiB of uniform card lines). Measured on the AMD Zen 5 VM (15
// CPUs, 8 workers, load 9-15), 1 GB uniform with half a second idle before
// each run (as a lone run has it), 11 rounds: 2 per worker 2.24x of the
// 8-thread pread pass, 4 1.63x, 6 1.49x, 8 1.34x; back to back on 200 MB,
// 21 rounds: 1.16x, 0.93x, 0.91x, 0.93x.
inline constexpr unsigned kChunksPerThread = 8;

// What each chunk in flight keeps resident: its verdicts, a bit a line and
// a line at most per byte. The chunk's bytes themselves are read a piece
// at a time into a worker's buffer: nothing of the file is mapped.
inline constexpr std::uint64_t chunkFootprint(std::size_t chunkBytes) {
  return (chunkBytes / 64 + 1) * sizeof(std::uint64_t);
}

// What a plan of `threads` workers and `chunks` chunks in flight keeps
// resident: a read buffer for each worker and the writer, and the chunks.
inline constexpr std::uint64_t planFootprint(std::uint64_t threads, std::uint64_t chunks,
                                             std::size_t chunkBytes) {
  return (threads + 1) * kReadBufferBytes + chunks * chunkFootprint(chunkBytes);
}

// On top of the chunks: the rest of the process, and what the kernel
// charges the cgroup around the reads. A one-thread run peaks at 4 MiB
// resident (binary, libc, the input and output buffers); the kernel reads
// a file ahead, up to read_ahead_kb at a time (8 MiB on the virtio disk
// measured, 128 KiB by default), into page cache charged to the cgroup.
// Measured when the threads mapped the file (each chunk in flight then
// kept its 1 MiB of pages resident), with a cold 1 GB batch under cgroup
// v1 limits, against the one thread at the same limit: at 16 MiB every
// threaded plan was slower (2 threads 1.15x, 8 threads with 16 chunks 10x,
// once killed for memory); 8 threads with 9
// chunks were 1.2x slower at 32 MiB and 1.7x faster at 40 MiB; 8 with 16
// chunks were slower up to 48 MiB. With 32 MiB the plans chosen at 40, 48
// and 64 MiB (4, 8 and 8 threads) were 1.9x, 1.3x and 1.0x the one
// thread's speed, at the cost of the one thread at 24 and 32 MiB, where 2
// threads were 4x faster. Past 64 MiB, 8 threads stay 1.2x to 2x slower
// than one on a cold file larger than the limit (96 to 256 MiB measured),
// and as fast as 4 only once it fits: that is the cost of reclaim during
// every fault, which no count of chunks expresses.
inline constexpr std::uint64_t kMemoryMargin = std::uint64_t{32} << 20;

}  // namespace detail

// The plan for this many CPUs under these limits: as many threads as CPUs
// and the quota's CPUs, at most eight, kChunksPerThread chunks in flight
// per thread; under a memory limit that cannot hold them and the margin,
// fewer chunks (down to one per thread), then fewer threads. Fewer than two threads are
// none: the one thread goes on. The threads read their chunks at offsets
// on every backend (docs/internals.md, Threads reading at offsets). The
// writer is counted against the CPUs (writerHasCpu): as many workers as
// CPUs measured faster than one fewer on 2, 4 and 6 CPUs (0.78x, 0.70x,
// 0.83x of the time; one fewer on 2 is the one thread), the same on 8, and
// eight as fast as seven on 15 with 200 MB, 0.69x with 1 GB
// (docs/internals.md, Threads); where the writer has no CPU of its own,
// waiting threads do not spin.
inline ParallelPlan parallelPlan(unsigned cpus, const ContainerLimits& limits) {
  ParallelPlan plan;
  std::uint64_t threads = std::min<std::uint64_t>({cpus, limits.cpuQuota, detail::kMaxThreads});
  std::uint64_t chunks = detail::kChunksPerThread * threads;
  if (limits.memoryBytes != ContainerLimits::kNone) {
    const std::uint64_t room =
        limits.memoryBytes > detail::kMemoryMargin ? limits.memoryBytes - detail::kMemoryMargin : 0;
    while (threads >= 2 && detail::planFootprint(threads, threads, plan.chunkBytes) > room) {
      --threads;
    }
    if (threads < 2) return plan;
    const std::uint64_t buffers = detail::planFootprint(threads, 0, plan.chunkBytes);
    chunks = std::min(detail::kChunksPerThread * threads,
                      (room - buffers) / detail::chunkFootprint(plan.chunkBytes));
  }
  if (threads < 2) return plan;
  plan.cpus = static_cast<unsigned>(std::min<std::uint64_t>({cpus, limits.cpuQuota}));
  plan.threads = static_cast<unsigned>(threads);
  plan.chunksInFlight = static_cast<unsigned>(chunks);
  return plan;
}

// The workers for a region of `chunks` chunks under `plan`: the plan's,
// but no more than give each worker kLeastChunksPerWorker, and never fewer
// than two (the plan has threads at all only where the file is large
// enough to pay). On a small region the start of every thread, its stack
// and its buffer's first page faults cost more than its share saves:
// 1M lines (20 MB, 20 chunks) on 15 CPUs took 0.75-0.83x of the time of
// `wc -l` with 5 workers where 8 took 0.91-0.96x (6: 0.82-0.84x; AMD Zen 5
// VM, 31 interleaved rounds, load 12); 2M lines (40 chunks, 8 workers
// either way) 0.68-0.69x.
inline constexpr std::size_t kLeastChunksPerWorker = 4;
inline unsigned workersFor(const ParallelPlan& plan, std::size_t chunks) {
  return static_cast<unsigned>(std::min<std::size_t>(
      plan.threads, std::max<std::size_t>(2, chunks / kLeastChunksPerWorker)));
}

// The CPUs the generic POSIX backend may use, from what it read: the
// affinity mask's count of CPUs (0 where the system has no mask, as macOS,
// or it could not be read) and sysconf's count of CPUs online (-1 when it
// is unknown). The mask is known: the CPUs this process may run on. The
// count online is the system's, and stands for this process's only when
// there is no mask: on macOS, which binds no process to CPUs, it is all the
// process may use; on a system whose mask was not read it is a guess, which
// may give more threads than CPUs, never a different output. Knowing
// neither is one thread.
inline unsigned usableCpus(long online, unsigned allowed) {
  const unsigned counted =
      online > 0 ? static_cast<unsigned>(std::min<long>(online, std::numeric_limits<int>::max()))
                 : 0;
  if (allowed == 0) return counted;
  return counted == 0 ? allowed : std::min(allowed, counted);
}

// The processors a Windows process may use. Windows numbers them in groups
// of at most 64; an affinity mask is a group's. A process whose threads are
// in one group (before Windows 11 a process is kept to one group by
// default) has that group's mask, which `start /affinity` and a job's
// affinity narrow: its count is what the threads may use. A process whose
// threads are in several groups has no mask, and may use the active
// processors of its groups (from Windows 11 on, every group, by default);
// where the groups cannot be read, all active processors; where nothing
// can be read, 0: one thread. Past 64 processors this may count fewer than
// the process could use, never more; the plan stops at eight anyway.
inline unsigned usableCpus(const WindowsCpus& seen) {
  unsigned usable = seen.active;
  if (seen.maskRead && seen.processMask != 0) {
    usable = static_cast<unsigned>(std::popcount(seen.processMask));
  } else if (seen.activeInGroups != 0) {
    usable = seen.activeInGroups;
  }
  return seen.active != 0 ? std::min(usable, seen.active) : usable;
}

// a quota of CPUs' worth (the rate is of all `activeCpus` of the system:
// 2500 of 16 CPUs is 4, rounded up as a cgroup quota is), and its commit
// limits, of the job and of each process, the memory. MIN_MAX_RATE's
// MaxRate is a hard cap too: once the job reaches it, its threads wait for
// the next interval. A weight is a share of what others leave, as the
// cgroup's cpu.weight, which the Linux plan does not read either; a rate
// without the hard cap flag is not documented as a limit, and nothing is
// cut on a guess. A class
// that was not read, as a job that is none, sets no limit: a limit unseen
// costs speed at most (threads sharing a capped CPU time; under a commit
// limit an allocation that fails leaves the rest to the one thread), and
// never the output.
inline ContainerLimits jobLimits(const JobObjectView& job, unsigned activeCpus) {
  using namespace detail::job;
  ContainerLimits limits;
  if (job.cpuRateRead && (job.cpuRateFlags & kRateEnable) != 0 &&
      (job.cpuRateFlags & kRateWeightBased) == 0) {
    std::uint32_t rate = 0;  // a hard cap, or none
    if ((job.cpuRateFlags & kRateMinMax) != 0) {
      rate = job.cpuRate >> 16;
    } else if ((job.cpuRateFlags & kRateHardCap) != 0) {
      rate = job.cpuRate;
    }
    if (rate != 0 && rate <= kFullRate && activeCpus != 0) {
      const std::uint64_t cycles = std::uint64_t{rate} * activeCpus;
      limits.cpuQuota = cycles / kFullRate + (cycles % kFullRate != 0 ? 1 : 0);
    }
  }
  if (job.memoryRead) {
    if ((job.limitFlags & kLimitProcessMemory) != 0) {
      limits.memoryBytes = std::min(limits.memoryBytes, job.processMemoryLimit);
    }
    if ((job.limitFlags & kLimitJobMemory) != 0) {
      limits.memoryBytes = std::min(limits.memoryBytes, job.jobMemoryLimit);
    }
  }
  return limits;
}

// The plan for what Windows said: the processors the process may use,
// under its job's limits.
inline ParallelPlan parallelPlan(const WindowsCpus& cpus, const JobObjectView& job) {
  return parallelPlan(usableCpus(cpus), jobLimits(job, cpus.active));
}

#if CARDCHECK_BACKEND_LINUX

// The plan for standard input and output: the affinity mask, under the
// cgroups' limits.
inline ParallelPlan parallelPlanFor(int inFd, int outFd) {
  const ParallelPlan none;
  if (!detail::worthThreads(inFd, outFd, none.minBytes)) return none;
  const unsigned cpus = allowedCpus();
  if (cpus < 2) return none;
  try {
    return parallelPlan(cpus, readContainerLimits("/"));
  } catch (const std::bad_alloc&) {
    return none;  // with no memory for a few paths, none for threads either
  }
}

#elif CARDCHECK_BACKEND_POSIX

// The plan for standard input and output: the CPUs this process may use.
// These systems' limits (a jail's, rlimits) are not read.
inline ParallelPlan parallelPlanFor(int inFd, int outFd) {
  const ParallelPlan none;
  if (!detail::worthThreads(inFd, outFd, none.minBytes)) return none;
  return parallelPlan(usableCpus(onlineCpus(), maskedCpus()), ContainerLimits{});
}

#elif CARDCHECK_BACKEND_WINDOWS

// The plan for the file behind `in`, written to `out`: the processors this
// process may use, under its job's limits.
inline ParallelPlan parallelPlanForHandles(HANDLE in, HANDLE out) {
  const ParallelPlan none;
  if (!detail::worthThreads(in, out, none.minBytes)) return none;
  const WindowsCpus cpus = readWindowsCpus();
  if (usableCpus(cpus) < 2) return none;
  return parallelPlan(cpus, readJobObject(nullptr));
}

// The plan for standard input and output (descriptors 0 and 1 stand for
// the standard handles, io/windows_sys.hpp).
inline ParallelPlan parallelPlanFor(int inFd, int outFd) {
  const auto handleOf = [](int fd) {
    return ::GetStdHandle(fd == 0   ? STD_INPUT_HANDLE
                          : fd == 1 ? STD_OUTPUT_HANDLE
                                    : STD_ERROR_HANDLE);
  };
  return parallelPlanForHandles(handleOf(inFd), handleOf(outFd));
}

#endif

}  // namespace cardcheck
