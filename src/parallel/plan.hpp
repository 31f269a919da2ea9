// How many threads decide the lines of a large regular file, and how many
// chunks they keep in flight: from the CPUs this process may run on and the
// limits the system sets on its CPU time and memory. Reads only; knows
// nothing of cards.
//
// Two layers: small readers of what the system says (Linux: the cgroup
// files under a file-system root, the program's "/" or a test's made-up
// tree, and the affinity mask; the generic POSIX backend: the CPUs online
// and the affinity mask where there is one; Windows: the processors, the
// process affinity and the job object), and pure functions that turn what
// they read into a plan, touching nothing, which the tests feed made-up
// values. parallelPlanFor() is what the program calls.
#pragma once

#include <sys/types.h>

#include "io/platform.hpp"

#if CARDCHECK_BACKEND_WINDOWS
#include "io/windows_sys.hpp"  // <windows.h>, included the way the backend does
#else
#include <sys/stat.h>
#include <unistd.h>
#endif
#if CARDCHECK_MAPS_FILES
#include <fcntl.h>
#endif
#if CARDCHECK_HAS_AFFINITY_MASK
#include <sched.h>
#endif

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <utility>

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
  // The rest of the file mapped for the threads (parallelPlan says when);
  // otherwise each reads its chunks at offsets into a buffer of its own.
  bool threadsMap = false;
  unsigned cpus = 0;  // the CPUs (or the quota's, where fewer) planned for

  // Whether the writer has a CPU beside the workers': then waiting threads
  // may spin, taking no CPU another needs.
  bool writerHasCpu() const { return threads < cpus; }
};

// What the system allows this process: on Linux, the tightest limit of its
// own cgroup and of every ancestor the cgroup mounts show, over the cgroup
// v1 and v2 hierarchies it belongs to; on Windows, its job object's (what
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

#if CARDCHECK_MAPS_FILES

namespace detail::cgroup {

// Opens a file for reading, retrying EINTR; -1 when it cannot be opened.
inline int openForReading(const char* path) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Calls onLine with each line of a file (without its LF) until it returns
// false. A line longer than the buffer is skipped: no line of interest in
// /proc/self/cgroup or /proc/self/mountinfo comes near it, while an
// overlay mount's options can. False when the file cannot be opened.
template <class OnLine>
bool forEachLine(const char* path, OnLine onLine) {
  const int fd = openForReading(path);
  if (fd < 0) return false;
  char buffer[4096];
  std::size_t kept = 0;   // bytes of an unfinished line at the start of buffer
  bool skipping = false;  // inside a line longer than the buffer
  bool more = true;
  while (more) {
    // 1 KiB at a time: procfs renders mountinfo only as far as a read
    // asks, and reading stops at the cgroup mounts. Measured with 44
    // mounts: 110 us for the whole of readContainerLimits, against 150 us
    // reading 4 KiB at a time.
    const ssize_t got =
        ::read(fd, buffer + kept, std::min<std::size_t>(sizeof buffer - kept, 1024));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {  // the end, or a failed read: a last line without LF counts
      if (got == 0 && kept != 0 && !skipping) onLine(std::string_view(buffer, kept));
      break;
    }
    const std::size_t end = kept + static_cast<std::size_t>(got);
    std::size_t begin = 0;
    while (more) {
      const void* lf = std::memchr(buffer + begin, '\n', end - begin);
      if (lf == nullptr) break;
      const auto length = static_cast<std::size_t>(static_cast<const char*>(lf) - buffer) - begin;
      if (!skipping) more = onLine(std::string_view(buffer + begin, length));
      skipping = false;
      begin += length + 1;
    }
    kept = end - begin;
    std::memmove(buffer, buffer + begin, kept);
    if (kept == sizeof buffer) {
      skipping = true;
      kept = 0;
    }
  }
  ::close(fd);
  return true;
}

// The text of a small file, without a final LF, into buffer; false when it
// cannot be read or does not fit (no cgroup value of interest is as long).
inline bool readSmallFile(const char* path, char (&buffer)[64], std::string_view& text) {
  const int fd = openForReading(path);
  if (fd < 0) return false;
  std::size_t used = 0;
  bool whole = false;
  for (;;) {
    const ssize_t got = ::read(fd, buffer + used, sizeof buffer - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    if (got == 0) {
      whole = true;
      break;
    }
    used += static_cast<std::size_t>(got);
    if (used == sizeof buffer) break;  // too long to be a value
  }
  ::close(fd);
  if (!whole) return false;
  text = std::string_view(buffer, used);
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return true;
}

// A decimal count of at least one digit and nothing else; saturates at
// kNone, which no limit reaches.
inline bool parseCount(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    value =
        value > (ContainerLimits::kNone - digit) / 10 ? ContainerLimits::kNone : value * 10 + digit;
  }
  return true;
}

// CPUs' worth of a quota of run time per period, rounded up: 150000 per
// 100000 allows two threads.
inline std::uint64_t cpusOfQuota(std::uint64_t quota, std::uint64_t period) {
  if (quota == 0 || period == 0) return ContainerLimits::kNone;  // no quota is that
  return quota / period + (quota % period != 0 ? 1 : 0);
}

// cgroup v2 cpu.max: "max 100000" is none, "150000 100000" 1.5 CPUs.
inline std::uint64_t cpuMaxQuota(std::string_view text) {
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return ContainerLimits::kNone;
  std::uint64_t quota = 0;
  std::uint64_t period = 0;
  if (!parseCount(text.substr(0, space), quota) || !parseCount(text.substr(space + 1), period)) {
    return ContainerLimits::kNone;  // "max", or not a quota
  }
  return cpusOfQuota(quota, period);
}

// cgroup v2 memory.max or memory.high ("max" is none), or v1
// memory.limit_in_bytes, whose "none" is the largest page-aligned signed
// 64-bit value (9223372036854771712 with 4 KiB pages): anything from 2^62
// bytes on is taken as none.
inline std::uint64_t memoryLimit(std::string_view text) {
  std::uint64_t bytes = 0;
  if (!parseCount(text, bytes) || bytes >= std::uint64_t{1} << 62) return ContainerLimits::kNone;
  return bytes;
}

// The cgroup of one hierarchy: its path in /proc/self/cgroup and, once a
// mount shows it, its directory.
struct Hierarchy {
  bool member = false;
  std::string path;  // relative to the hierarchy's root
  bool found = false;
  std::string base;           // the mount point, under the file-system root
  std::string relative;       // the cgroup below the mount point: "" or "/a/b"
  bool ancestorOnly = false;  // the mount shows an ancestor, not the cgroup
};

// Whether a comma-separated list names an item.
inline bool listNames(std::string_view list, std::string_view item) {
  for (;;) {
    const std::size_t comma = list.find(',');
    if (list.substr(0, comma) == item) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// A path field of mountinfo, whose space, tab, LF and backslash are
// written as octal escapes (\040).
inline std::string unescapeMountPath(std::string_view field) {
  std::string path;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      path += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                (field[i + 3] - '0'));
      i += 3;
    } else {
      path += field[i];
    }
  }
  return path;
}

// How a mount shows the cgroup at a path of its hierarchy.
enum class MountView : std::uint8_t {
  none,      // not at all: the cgroup lies beside the mounted subtree
  cgroup,    // the cgroup itself, `relative` below the mount point
  ancestor,  // only an ancestor, at the mount point; the levels between
             // have no name here
};

// Whether a path holds a ".." component: a cgroup outside this cgroup
// namespace, or a mount of a subtree above its root.
inline bool climbs(std::string_view path) {
  for (std::size_t at = path.find("/.."); at != std::string_view::npos;
       at = path.find("/..", at + 1)) {
    if (at + 3 == path.size() || path[at + 3] == '/') return true;
  }
  return false;
}

// Whether a path is "/.." once or more and nothing else.
inline bool onlyClimbs(std::string_view path) {
  if (path.empty()) return false;
  while (path.substr(0, 3) == "/..") path.remove_prefix(3);
  return path.empty();
}

// How a mount whose root is `root` shows the cgroup at `path`, both as this
// cgroup namespace names them. A runtime that gives a container a cgroup
// namespace of its own mounts the hierarchy there with root "/", and the
// mount point is then the container's own cgroup; a mount made outside the
// namespace has a root of "/.." (or "/../.."), the ancestor that many
// levels up, whose limits bind the cgroup as well.
inline MountView viewOf(std::string_view path, std::string_view root, std::string& relative) {
  if (root != "/") {
    if (onlyClimbs(root) && !climbs(path)) {
      relative.clear();
      return MountView::ancestor;
    }
    if (path.substr(0, root.size()) != root) return MountView::none;
    path.remove_prefix(root.size());
  }
  if (path == "/") path = {};
  if (!path.empty() && path.front() != '/') return MountView::none;  // "/ab" is not below "/a"
  if (climbs(path)) return MountView::none;
  relative = path;
  return MountView::cgroup;
}

// One line of /proc/self/mountinfo: "36 32 0:33 / /sys/fs/cgroup/memory
// rw,relatime - cgroup cgroup rw,memory": root and mount point are the
// 4th and 5th fields; after the optional fields and "-" come the type, the
// source and the super options.
struct MountLine {
  std::string_view root;
  std::string_view mountPoint;
  std::string_view type;
  std::string_view superOptions;
};

inline bool parseMountLine(std::string_view line, MountLine& mount) {
  std::string_view fields[5];
  std::size_t count = 0;
  bool dash = false;
  std::size_t afterDash = 0;
  while (!line.empty()) {
    const std::size_t space = line.find(' ');
    const std::string_view field = line.substr(0, space);
    line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
    if (count < 5) {
      fields[count++] = field;
    } else if (!dash) {
      dash = field == "-";
    } else if (afterDash == 0) {
      mount.type = field;
      ++afterDash;
    } else if (++afterDash == 3) {
      mount.superOptions = field;
    }
  }
  if (count < 5 || afterDash < 3) return false;
  mount.root = fields[3];
  mount.mountPoint = fields[4];
  return true;
}

// Calls atLevel with the directory of the cgroup and of each ancestor up
// to the mount point, the mount point included: in a container with a
// cgroup namespace of its own, the mount point is the container's cgroup,
// where its runtime puts the limits. A hierarchy's real root holds no limit
// files, and reading finds none there.
template <class AtLevel>
void forEachLevel(const Hierarchy& hierarchy, AtLevel atLevel) {
  std::string directory = hierarchy.base + hierarchy.relative;
  for (;;) {
    atLevel(directory);
    if (directory.size() <= hierarchy.base.size()) return;
    directory.resize(directory.rfind('/'));
  }
}

// The value of a file at a cgroup's directory; false when it is missing
// or unreadable.
inline bool readCgroupFile(const std::string& directory, const char* name, char (&buffer)[64],
                           std::string_view& text) {
  const std::string path = directory + "/" + name;
  return readSmallFile(path.c_str(), buffer, text);
}

}  // namespace detail::cgroup

// The limits the cgroups of this process set, read under a file-system
// root: "" or "/" for the real one, a directory holding proc/self/cgroup,
// proc/self/mountinfo and the cgroup files at the mount points mountinfo
// names. A file that is missing, unreadable or not as the kernel writes it
// sets no limit.
inline ContainerLimits readContainerLimits(std::string_view root) {
  using namespace detail::cgroup;
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  const std::string prefix(root);
  // "4:memory:/user.slice", "3:cpu,cpuacct:/", and for cgroup v2 "0::/a".
  Hierarchy v2;
  Hierarchy cpu;
  Hierarchy memory;
  forEachLine((prefix + "/proc/self/cgroup").c_str(), [&](std::string_view line) {
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) return true;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) return true;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    for (auto [hierarchy, named] : {std::pair{&v2, id == "0" && controllers.empty()},
                                    std::pair{&cpu, listNames(controllers, "cpu")},
                                    std::pair{&memory, listNames(controllers, "memory")}}) {
      if (named && !hierarchy->member) {
        hierarchy->member = true;
        hierarchy->path = path;
      }
    }
    return true;
  });
  if (!v2.member && !cpu.member && !memory.member) return {};
  // The first mount of each hierarchy that shows the cgroup; reading stops
  // once each is found (cgroup mounts come early, among the first made). A
  // mount that shows only an ancestor is taken when no mount shows more.
  forEachLine((prefix + "/proc/self/mountinfo").c_str(), [&](std::string_view line) {
    MountLine mount;
    if (!parseMountLine(line, mount)) return true;
    const bool v1 = mount.type == "cgroup";
    for (auto [hierarchy, shown] :
         {std::pair{&v2, mount.type == "cgroup2"},
          std::pair{&cpu, v1 && listNames(mount.superOptions, "cpu")},
          std::pair{&memory, v1 && listNames(mount.superOptions, "memory")}}) {
      if (!shown || !hierarchy->member || (hierarchy->found && !hierarchy->ancestorOnly)) continue;
      std::string relative;
      const MountView view = viewOf(hierarchy->path, unescapeMountPath(mount.root), relative);
      if (view == MountView::none || (view == MountView::ancestor && hierarchy->found)) continue;
      hierarchy->found = true;
      hierarchy->ancestorOnly = view == MountView::ancestor;
      hierarchy->relative = std::move(relative);
      hierarchy->base = prefix + unescapeMountPath(mount.mountPoint);
      if (!hierarchy->base.empty() && hierarchy->base.back() == '/') hierarchy->base.pop_back();
    }
    const auto settled = [](const Hierarchy& hierarchy) {
      return !hierarchy.member || (hierarchy.found && !hierarchy.ancestorOnly);
    };
    return !settled(v2) || !settled(cpu) || !settled(memory);
  });
  ContainerLimits limits;
  char buffer[64];
  std::string_view text;
  const auto readFile = [&](const std::string& directory, const char* name) {
    return readCgroupFile(directory, name, buffer, text);
  };
  const auto lower = [](std::uint64_t& limit, std::uint64_t value) {
    limit = std::min(limit, value);
  };
  if (v2.found) {
    forEachLevel(v2, [&](const std::string& directory) {
      if (readFile(directory, "cpu.max")) lower(limits.cpuQuota, cpuMaxQuota(text));
      if (readFile(directory, "memory.max")) lower(limits.memoryBytes, memoryLimit(text));
      if (readFile(directory, "memory.high")) lower(limits.memoryBytes, memoryLimit(text));
    });
  }
  if (cpu.found) {
    forEachLevel(cpu, [&](const std::string& directory) {
      // "-1" is no quota; the period is read only under a quota.
      std::uint64_t quota = 0;
      std::uint64_t period = 0;
      if (readFile(directory, "cpu.cfs_quota_us") && parseCount(text, quota) &&
          readFile(directory, "cpu.cfs_period_us") && parseCount(text, period)) {
        lower(limits.cpuQuota, cpusOfQuota(quota, period));
      }
    });
  }
  if (memory.found) {
    forEachLevel(memory, [&](const std::string& directory) {
      if (readFile(directory, "memory.limit_in_bytes")) {
        lower(limits.memoryBytes, memoryLimit(text));
      }
    });
  }
  return limits;
}

#endif  // CARDCHECK_MAPS_FILES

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

namespace detail {

// Threads stop paying near eight, when the memory bandwidth is used up
// (measured on 15 CPUs: 12 threads were no faster).
inline constexpr unsigned kMaxThreads = 8;

// What each chunk in flight keeps resident: its mapped pages, a page either
// side (64 KiB, the largest base page Linux uses) and its verdict text,
// allocated at half its size.
inline constexpr std::uint64_t chunkFootprint(std::size_t chunkBytes) {
  return chunkBytes + chunkBytes / 2 + 2 * (std::uint64_t{64} << 10);
}

// On top of the chunks: the rest of the process, and what the kernel
// charges the cgroup around the reads. A one-thread run peaks at 4 MiB
// resident (binary, libc, the input and output buffers, its mapped
// window); the kernel reads a mapped file around each fault, up to
// read_ahead_kb at a time (8 MiB on the virtio disk measured, 128 KiB by
// default), into page cache charged to the cgroup. Measured with a cold
// 1 GB batch under cgroup v1 limits, against the one thread at the same
// limit: at 16 MiB every threaded plan was slower (2 threads 1.15x, 8
// threads with 16 chunks 10x, once killed for memory); 8 threads with 9
// chunks were 1.2x slower at 32 MiB and 1.7x faster at 40 MiB; 8 with 16
// chunks were slower up to 48 MiB. With 32 MiB the plans chosen at 40, 48
// and 64 MiB (4, 8 and 8 threads) were 1.9x, 1.3x and 1.0x the one
// thread's speed, at the cost of the one thread at 24 and 32 MiB, where 2
// threads were 4x faster. Past 64 MiB, 8 threads stay 1.2x to 2x slower
// than one on a cold file larger than the limit (96 to 256 MiB measured),
// and as fast as 4 only once it fits: that is the cost of reclaim during
// every fault, which no count of chunks expresses.
inline constexpr std::uint64_t kMemoryMargin = std::uint64_t{32} << 20;

// The most threads that read their chunks at offsets where the file could
// be mapped for them (Linux): every plan's. Since the workers read a piece
// at a time into buffers that stay in their caches, and no longer give back
// mapped pages (a TLB flush on every CPU each time), the reads were faster
// at every count measured. On an AMD Zen 5 VM (15 CPUs, shared, load 11 to
// 18), 200 MB uniform, taskset, 21 interleaved rounds, reads against the
// mapping: 2 CPUs 0.70x, 4 0.80x, 6 0.77x, 8 0.99x, 15 0.85x; 1 GB on 15
// CPUs 0.80x (docs/internals.md, Threads).
inline constexpr unsigned kMostThreadsReadingAtOffsets = kMaxThreads;

}  // namespace detail

// The plan for this many CPUs under these limits: as many threads as CPUs
// and the quota's CPUs, at most eight, two chunks in flight per thread;
// under a memory limit that cannot hold them and the margin, fewer chunks
// (down to one per thread), then fewer threads. Fewer than two threads are
// none: the one thread goes on. Where files are mapped, more than
// kMostThreadsReadingAtOffsets threads would take the file mapped. The
// writer is counted against the CPUs (writerHasCpu): as many workers as
// CPUs measured faster than one fewer on 2, 4 and 6 CPUs (0.86x, 0.92x,
// 0.84x of the time), the same on 8, and eight as fast as seven on 15
// (docs/internals.md, Threads); where the writer has no CPU of its own,
// waiting threads do not spin.
inline ParallelPlan parallelPlan(unsigned cpus, const ContainerLimits& limits) {
  ParallelPlan plan;
  std::uint64_t threads = std::min<std::uint64_t>({cpus, limits.cpuQuota, detail::kMaxThreads});
  std::uint64_t chunks = 2 * threads;
  if (limits.memoryBytes != ContainerLimits::kNone) {
    const std::uint64_t room =
        limits.memoryBytes > detail::kMemoryMargin ? limits.memoryBytes - detail::kMemoryMargin : 0;
    chunks = std::min(chunks, room / detail::chunkFootprint(plan.chunkBytes));
    threads = std::min(threads, chunks);
  }
  if (threads < 2) return plan;
  plan.cpus = static_cast<unsigned>(std::min<std::uint64_t>({cpus, limits.cpuQuota}));
  plan.threads = static_cast<unsigned>(threads);
  plan.chunksInFlight = static_cast<unsigned>(chunks);
  plan.threadsMap = CARDCHECK_MAPS_FILES && plan.threads > detail::kMostThreadsReadingAtOffsets;
  return plan;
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

// What Windows said of the processors (readWindowsCpus() asks it).
struct WindowsCpus {
  unsigned active = 0;            // GetActiveProcessorCount(ALL_PROCESSOR_GROUPS); 0: it failed
  bool maskRead = false;          // GetProcessAffinityMask succeeded
  std::uint64_t processMask = 0;  // and its process mask: 0 when threads are in several groups
  unsigned activeInGroups = 0;    // the active processors of the groups GetProcessGroupAffinity
                                  // names; 0: not asked, or it failed
};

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

namespace detail::job {

// The flags of JOBOBJECT_CPU_RATE_CONTROL_INFORMATION and of the limits'
// LimitFlags, as winnt.h has them, spelled here so that the rules below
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

// The limits a job sets, as the Linux plan's: a hard cap on its CPU rate is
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
#if CARDCHECK_BACKEND_WINDOWS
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
#else
inline bool worthThreads(int inFd, int outFd, off_t minBytes) {
  struct stat in = {};
  struct stat out = {};
  if (::fstat(inFd, &in) != 0 || !S_ISREG(in.st_mode) || in.st_size < minBytes) return false;
  return ::fstat(outFd, &out) != 0 || in.st_dev != out.st_dev || in.st_ino != out.st_ino;
}
#endif

}  // namespace detail

#if CARDCHECK_MAPS_FILES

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

// The plan for standard input and output: the CPUs this process may use.
// These systems' limits (a jail's, rlimits) are not read.
inline ParallelPlan parallelPlanFor(int inFd, int outFd) {
  const ParallelPlan none;
  if (!detail::worthThreads(inFd, outFd, none.minBytes)) return none;
  return parallelPlan(usableCpus(onlineCpus(), maskedCpus()), ContainerLimits{});
}

#elif CARDCHECK_BACKEND_WINDOWS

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
