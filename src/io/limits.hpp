// What a system says of the CPUs and the memory this process may use, as
// the readers of each backend give it (io/cgroups.hpp, io/posix_cpus.hpp,
// io/windows_cpus.hpp) and the thread plan takes it (parallel/plan.hpp):
// plain values, so that the plan's rules are tested with made-up ones on
// every system.
#pragma once

#include <cstdint>
#include <limits>

namespace cardcheck {

// What the system allows this process: on Linux, the tightest limit of its
// own cgroup and of every ancestor the cgroup mounts show, over the cgroup
// v1 and v2 hierarchies it belongs to (io/cgroups.hpp); on Windows, its job object's (what
// Windows containers and services set). The generic POSIX backend reads
// none.
struct ContainerLimits {
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  // CPUs' worth of run time per period (a cgroup's quota, a job's hard
  // cap on its CPU rate), rounded up.
  std::uint64_t cpuQuota = kNone;
  // Memory the cgroup may charge (v2: max and high), or the job's commit
  // limits.
  std::uint64_t memoryBytes = kNone;
};

// What Windows said of the processors (readWindowsCpus() asks it).
struct WindowsCpus {
  unsigned active = 0;            // GetActiveProcessorCount(ALL_PROCESSOR_GROUPS); 0: it failed
  bool maskRead = false;          // GetProcessAffinityMask succeeded
  std::uint64_t processMask = 0;  // and its process mask: 0 when threads are in several groups
  unsigned activeInGroups = 0;    // the active processors of the groups GetProcessGroupAffinity
                                  // names; 0: not asked, or it failed
};

namespace detail::job {

// The flags of JOBOBJECT_CPU_RATE_CONTROL_INFORMATION and of the limits'
// LimitFlags, as winnt.h has them, spelled here so that the plan's rules
// build and are tested on every system (MinGW-w64's winnt.h lacks
// MIN_MAX_RATE).
inline constexpr std::uint32_t kRateEnable = 0x1;
inline constexpr std::uint32_t kRateWeightBased = 0x2;
inline constexpr std::uint32_t kRateHardCap = 0x4;
inline constexpr std::uint32_t kRateMinMax = 0x10;
inline constexpr std::uint32_t kLimitProcessMemory = 0x100;
inline constexpr std::uint32_t kLimitJobMemory = 0x200;

// A rate counts cycles per 10000 of all the system's processors.
inline constexpr std::uint32_t kFullRate = 10000;

}  // namespace detail::job

// What the job object of a Windows process said (readJobObject() asks it):
// QueryInformationJobObject's two classes, each with whether it was read.
struct JobObjectView {
  bool cpuRateRead = false;        // JobObjectCpuRateControlInformation
  std::uint32_t cpuRateFlags = 0;  // ControlFlags
  std::uint32_t cpuRate = 0;       // the union as a DWORD: CpuRate, Weight, or MinRate in
                                   // the low half and MaxRate in the high one
  bool memoryRead = false;         // JobObjectExtendedLimitInformation
  std::uint32_t limitFlags = 0;    // BasicLimitInformation.LimitFlags
  std::uint64_t processMemoryLimit = 0;
  std::uint64_t jobMemoryLimit = 0;
};

}  // namespace cardcheck
