// What a POSIX system (Linux, and the generic backend of macOS and the
// BSDs) says of the CPUs this process may use, and of standard input:
// whether it is a file worth the threads. Reads only.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "io/platform.hpp"

#if CARDCHECK_HAS_AFFINITY_MASK
#include <sched.h>
#endif

#include <cerrno>
#include <cstddef>

namespace cardcheck {

#if CARDCHECK_HAS_AFFINITY_MASK

// The CPUs this process may run on (taskset, cpusets); 0 when the mask
// cannot be read. The mask is sized by doubling from 1024 CPUs: the kernel
// refuses, with EINVAL, a mask smaller than its count of possible CPUs, so
// a fixed cpu_set_t is refused past 1024 of them. Any other failure is a
// mask unread. getAffinity is sched_getaffinity, or a test's stand-in.
template <class GetAffinity>
unsigned allowedCpus(GetAffinity getAffinity) {
  for (int size = 1024; size <= 1 << 22; size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) return 0;
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    const int result = getAffinity(0, bytes, set);
    const int error = errno;
    const int count = result == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (result == 0) return static_cast<unsigned>(count);
    if (error != EINVAL) return 0;
  }
  return 0;
}

inline unsigned allowedCpus() { return allowedCpus(::sched_getaffinity); }

#endif  // CARDCHECK_HAS_AFFINITY_MASK

#if CARDCHECK_BACKEND_POSIX

// The CPUs online, as sysconf counts them; -1 where it cannot.
inline long onlineCpus() {
#if defined(_SC_NPROCESSORS_ONLN)
  return ::sysconf(_SC_NPROCESSORS_ONLN);
#else
  return -1;
#endif
}

// The CPUs the affinity mask allows, or 0 where there is no mask to read.
inline unsigned maskedCpus() {
#if CARDCHECK_HAS_AFFINITY_MASK
  return allowedCpus();
#else
  return 0;
#endif
}

#endif  // CARDCHECK_BACKEND_POSIX

namespace detail {

// Whether standard input is worth the threads: a regular file of at least
// minBytes that is not standard output too. Anything else (a pipe, a
// terminal, a small file such as a 1-line batch) keeps to the one thread
// without the system's limits read: reading the cgroup files took 110 us
// on the development VM (four files, 44 mounts in /proc/self/mountinfo),
// against 0.9 ms of CPU for a whole 1-line run. A file that grows past
// minBytes only later is decided by the one thread, with the same output.
// Standard input and output being the same file keeps to the one thread,
// whose order of reads and writes the result may depend on.
inline bool worthThreads(int inFd, int outFd, off_t minBytes) {
  struct stat in = {};
  struct stat out = {};
  if (::fstat(inFd, &in) != 0 || !S_ISREG(in.st_mode) || in.st_size < minBytes) return false;
  return ::fstat(outFd, &out) != 0 || in.st_dev != out.st_dev || in.st_ino != out.st_ino;
}

}  // namespace detail

}  // namespace cardcheck
