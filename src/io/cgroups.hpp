// The limits Linux's cgroups set on this process, read from the files
// under a file-system root: the program's "/" or a test's made-up tree.
// Reads only, with small buffers: the plan is made on the main thread,
// whose stack may be small (ulimit -s), before anything else runs.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "io/limits.hpp"

namespace cardcheck {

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
  // On the heap: the main thread's stack may be as small as ulimit -s
  // allows, and this is its deepest frame.
  constexpr std::size_t kBufferBytes = 4096;
  const std::unique_ptr<char[]> held(new (std::nothrow) char[kBufferBytes]);
  if (held == nullptr) return false;
  char* const buffer = held.get();
  const int fd = openForReading(path);
  if (fd < 0) return false;
  std::size_t kept = 0;   // bytes of an unfinished line at the start of buffer
  bool skipping = false;  // inside a line longer than the buffer
  bool more = true;
  while (more) {
    // 1 KiB at a time: procfs renders mountinfo only as far as a read
    // asks, and reading stops at the cgroup mounts. Measured with 44
    // mounts: 110 us for the whole of readContainerLimits, against 150 us
    // reading 4 KiB at a time.
    const ssize_t got = ::read(fd, buffer + kept, std::min<std::size_t>(kBufferBytes - kept, 1024));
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
    if (kept == kBufferBytes) {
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

// The hierarchies this process belongs to, and where a mount shows each.
// Apart from the reading of their limits (limitsOf), each with a frame of
// its own: the main thread's stack may be as small as ulimit -s allows.
struct Hierarchies {
  Hierarchy v2;
  Hierarchy cpu;
  Hierarchy memory;
};

[[gnu::noinline]] inline bool findHierarchies(const std::string& prefix, Hierarchies& hierarchies) {
  Hierarchy& v2 = hierarchies.v2;
  Hierarchy& cpu = hierarchies.cpu;
  Hierarchy& memory = hierarchies.memory;
  // "4:memory:/user.slice", "3:cpu,cpuacct:/", and for cgroup v2 "0::/a".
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
  if (!v2.member && !cpu.member && !memory.member) return false;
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
  return true;
}

// The limits at the levels each mount shows.
[[gnu::noinline]] inline ContainerLimits limitsOf(const Hierarchies& hierarchies) {
  const Hierarchy& v2 = hierarchies.v2;
  const Hierarchy& cpu = hierarchies.cpu;
  const Hierarchy& memory = hierarchies.memory;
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
    // The levels above the mount point have no directory here, yet their
    // limits bind: v1's memory.stat names the smallest of the cgroup's and
    // all its ancestors' (a container whose runtime set the limit on a
    // parent reads "none" in its own memory.limit_in_bytes). The swap
    // limit is never below it: at every level the kernel keeps
    // memory.memsw.limit_in_bytes at or above memory.limit_in_bytes.
    const std::string stat = memory.base + memory.relative + "/memory.stat";
    forEachLine(stat.c_str(), [&](std::string_view line) {
      constexpr std::string_view kName = "hierarchical_memory_limit ";
      if (line.substr(0, kName.size()) != kName) return true;
      lower(limits.memoryBytes, memoryLimit(line.substr(kName.size())));
      return false;
    });
  }
  return limits;
}

}  // namespace detail::cgroup

// The limits the cgroups of this process set, read under a file-system
// root: "" or "/" for the real one, a directory holding proc/self/cgroup,
// proc/self/mountinfo and the cgroup files at the mount points mountinfo
// names. A file that is missing, unreadable or not as the kernel writes it
// sets no limit.
inline ContainerLimits readContainerLimits(std::string_view root) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  detail::cgroup::Hierarchies hierarchies;
  if (!detail::cgroup::findHierarchies(std::string(root), hierarchies)) return {};
  return detail::cgroup::limitsOf(hierarchies);
}

}  // namespace cardcheck
