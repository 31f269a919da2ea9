// How many threads decide the lines of a large regular file, and how many
// chunks they keep in flight: from the CPUs this process may run on and the
// limits its container sets. Reads only; knows nothing of cards.
#pragma once

#include <sched.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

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
};

// Threads stop paying near eight, when the memory bandwidth is used up
// (measured on 15 CPUs: 12 threads were no faster); as many CPUs as this
// process may run on (taskset, container limits), at most eight. Standard input and
// output being the same file keeps to the one thread, whose order of reads
// and writes the result may depend on.
inline ParallelPlan parallelPlanFor(int inFd, int outFd) {
  ParallelPlan plan;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return plan;
  const int usable = CPU_COUNT(&cpus);
  struct stat in {};
  struct stat out {};
  if (::fstat(inFd, &in) == 0 && ::fstat(outFd, &out) == 0 && in.st_dev == out.st_dev &&
      in.st_ino == out.st_ino) {
    return plan;
  }
  if (usable > 1) {
    plan.threads = static_cast<unsigned>(std::min(usable, 8));
    plan.chunksInFlight = 2 * plan.threads;
  }
  return plan;
}

}  // namespace cardcheck
