// What Windows says of the processors this process may use, of the job
// object it runs in, and of standard input: whether it is a file worth the
// threads (as io/posix_cpus.hpp says it on POSIX systems). Reads only.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "io/limits.hpp"
#include "io/windows_sys.hpp"  // <windows.h>, included the way the backend does

namespace cardcheck {

// The processors, the process affinity and, when the process spans
// groups, the processors of its groups.
inline WindowsCpus readWindowsCpus() {
  WindowsCpus seen;
  seen.active = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  seen.maskRead = ::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) != FALSE;
  seen.processMask = process;
  if (seen.maskRead && process == 0) {
    // Windows has at most 32 groups (2048 processors, 64 to a group).
    USHORT groups[64];
    USHORT count = 64;
    if (::GetProcessGroupAffinity(::GetCurrentProcess(), &count, groups) != FALSE) {
      for (USHORT i = 0; i < count; ++i)
        seen.activeInGroups += ::GetActiveProcessorCount(groups[i]);
    }
  }
  return seen;
}

// What a job says of CPU time and memory: `job`, or with nullptr the job
// this process is in, if any (the innermost, where jobs nest).
inline JobObjectView readJobObject(HANDLE job) {
  JobObjectView seen;
  if (job == nullptr) {
    BOOL inJob = FALSE;
    // No job, no limits; where that cannot be told, the queries tell.
    if (::IsProcessInJob(::GetCurrentProcess(), nullptr, &inJob) != FALSE && inJob == FALSE) {
      return seen;
    }
  }
  JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate = {};
  if (::QueryInformationJobObject(job, JobObjectCpuRateControlInformation, &rate, sizeof rate,
                                  nullptr) != FALSE) {
    seen.cpuRateRead = true;
    seen.cpuRateFlags = rate.ControlFlags;
    seen.cpuRate = rate.CpuRate;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  if (::QueryInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits,
                                  nullptr) != FALSE) {
    seen.memoryRead = true;
    seen.limitFlags = limits.BasicLimitInformation.LimitFlags;
    seen.processMemoryLimit = limits.ProcessMemoryLimit;
    seen.jobMemoryLimit = limits.JobMemoryLimit;
  }
  return seen;
}

static_assert(detail::job::kRateEnable == JOB_OBJECT_CPU_RATE_CONTROL_ENABLE &&
              detail::job::kRateWeightBased == JOB_OBJECT_CPU_RATE_CONTROL_WEIGHT_BASED &&
              detail::job::kRateHardCap == JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP &&
              detail::job::kLimitProcessMemory == JOB_OBJECT_LIMIT_PROCESS_MEMORY &&
              detail::job::kLimitJobMemory == JOB_OBJECT_LIMIT_JOB_MEMORY);

namespace detail {

// Whether standard input is worth the threads: a file on disk of at least
// minBytes that is not standard output too (io/posix_cpus.hpp says why).
inline bool worthThreads(HANDLE in, HANDLE out, off_t minBytes) {
  LARGE_INTEGER size;
  if (::GetFileType(in) != FILE_TYPE_DISK || ::GetFileSizeEx(in, &size) == FALSE ||
      size.QuadPart < minBytes) {
    return false;
  }
  // A file is its volume and its index there; a handle that is no file (a
  // pipe, a console) has neither. ReFS's indexes are 128 bits, of which
  // these 64 may match another file's: that only keeps to one thread.
  BY_HANDLE_FILE_INFORMATION inFile;
  BY_HANDLE_FILE_INFORMATION outFile;
  return ::GetFileInformationByHandle(in, &inFile) == FALSE ||
         ::GetFileInformationByHandle(out, &outFile) == FALSE ||
         inFile.dwVolumeSerialNumber != outFile.dwVolumeSerialNumber ||
         inFile.nFileIndexHigh != outFile.nFileIndexHigh ||
         inFile.nFileIndexLow != outFile.nFileIndexLow;
}

}  // namespace detail

}  // namespace cardcheck
