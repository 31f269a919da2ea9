// The cgroup limits read from made-up trees: v1 and v2, mounts that show
// the hierarchy from below its root, the layouts container runtimes make,
// parents holding the limit, files missing, unreadable or malformed.
#include "io/cgroups.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using cardcheck::ContainerLimits;

constexpr std::uint64_t kNone = ContainerLimits::kNone;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// A file of a made-up tree, at its path under the root; or a directory
// there instead, which opens but cannot be read.
struct File {
  std::string path;
  std::string content;
  bool directory = false;
};

// A temporary directory standing for the file-system root.
class FakeRoot {
 public:
  explicit FakeRoot(const std::vector<File>& files) {
    char path[] = "/tmp/cardcheck-plan-XXXXXX";
    EXPECT_NE(mkdtemp(path), nullptr);
    root_ = path;
    for (const File& file : files) {
      const std::filesystem::path at = root_ / file.path.substr(1);
      if (file.directory) {
        std::filesystem::create_directories(at);
        continue;
      }
      std::filesystem::create_directories(at.parent_path());
      std::ofstream(at, std::ios::binary) << file.content;
    }
  }
  ~FakeRoot() { std::filesystem::remove_all(root_); }
  FakeRoot(const FakeRoot&) = delete;
  FakeRoot& operator=(const FakeRoot&) = delete;

  std::string path() const { return root_.string(); }

 private:
  std::filesystem::path root_;
};

// The mounts as systemd makes them: cgroup2 alone, or the v1 controllers
// (and the v1 mounts' optional fields, "shared:9").
const char* const kV2Mount =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";
const char* const kV1Mounts =
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid,nodev shared:9 - cgroup cgroup "
    "rw,cpu,cpuacct\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,nosuid,nodev shared:12 - cgroup cgroup rw,memory\n";
const char* const kV1Cgroup = "12:pids:/app\n4:memory:/app\n3:cpu,cpuacct:/app\n1:name=systemd:/\n";

struct LimitsCase {
  const char* name;
  std::vector<File> files;
  std::uint64_t cpuQuota;
  std::uint64_t memoryBytes;
};

TEST(Cgroups, LimitsAreReadFromTheCgroupFiles) {
  // A line longer than the read buffer whose tail would read as a cgroup2
  // mount, then the mount line wanted, cut in two by the reads.
  std::string mountinfo =
      "20 1 0:40 / / rw - overlay overlay rw,lowerdir=" + std::string(5000, 'l') +
      " 0 0 / /decoy rw - cgroup2 cgroup2 rw\n";
  const std::string filler = "21 1 0:41 / /tmp rw - tmpfs tmpfs rw,mode=";
  mountinfo += filler + std::string(8192 - 20 - mountinfo.size() - filler.size() - 1, '7') + "\n";
  mountinfo += "30 23 0:26 / /sys/fs/my\\040cgroup rw shared:4 master:1 - cgroup2 none rw";
  const std::vector<LimitsCase> cases = {
      {"v2, no limits",
       {{"/proc/self/cgroup", "0::/app\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/app/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/app/memory.max", "max\n"},
        {"/sys/fs/cgroup/app/memory.high", "max\n"}},
       kNone,
       kNone},
      {"v2, 1.5 CPUs round up; memory.high below memory.max",
       {{"/proc/self/cgroup", "0::/app\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/app/cpu.max", "150000 100000\n"},
        {"/sys/fs/cgroup/app/memory.max", "33554432\n"},
        {"/sys/fs/cgroup/app/memory.high", "16777216\n"}},
       2,
       16 * kMiB},
      {"v2, the parent holds the limits (half a CPU: one)",
       {{"/proc/self/cgroup", "0::/a/b\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/a/b/memory.max", "max\n"},
        {"/sys/fs/cgroup/a/cpu.max", "50000 100000\n"},
        {"/sys/fs/cgroup/a/memory.max", "20971520\n"}},
       1,
       20 * kMiB},
      {"v2 in a container: the mount shows the hierarchy from /kube/pod",
       {{"/proc/self/cgroup", "0::/kube/pod/c\n"},
        {"/proc/self/mountinfo",
         "30 23 0:26 /kube/pod /sys/fs/cgroup rw,relatime - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/c/cpu.max", "300000 100000\n"},
        {"/sys/fs/cgroup/memory.max", "67108864\n"},
        // Where the cgroup would be if the mount's root were ignored.
        {"/sys/fs/cgroup/kube/pod/c/cpu.max", "100000 100000\n"}},
       3,
       64 * kMiB},
      {"v2, the cgroup beside the mounted subtree (/kube/pod2 is not below /kube/pod)",
       {{"/proc/self/cgroup", "0::/kube/pod2/c\n"},
        {"/proc/self/mountinfo",
         "30 23 0:26 /kube/pod /sys/fs/cgroup rw,relatime - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/cpu.max", "100000 100000\n"},
        // Where "2/c" would lead if taken as below the mount point.
        {"/sys/fs/cgroup2/c/cpu.max", "100000 100000\n"}},
       kNone,
       kNone},
      {"v2, the cgroup outside this cgroup namespace",
       {{"/proc/self/cgroup", "0::/../host\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/cpu.max", "100000 100000\n"}},
       kNone,
       kNone},
      {"v2 mount point with an escaped space, its line across two reads, after a long line",
       {{"/proc/self/cgroup", "0::/app\n"},
        {"/proc/self/mountinfo", mountinfo},
        {"/sys/fs/my cgroup/app/cpu.max", "200000 100000\n"},
        {"/decoy/app/cpu.max", "100000 100000\n"}},
       2,
       kNone},
      {"v1, 1.5 CPUs round up; a 16 MiB limit",
       {{"/proc/self/cgroup", kV1Cgroup},
        {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_quota_us", "150000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/memory/app/memory.limit_in_bytes", "16777216\n"}},
       2,
       16 * kMiB},
      {"v1, no limits: quota -1, the largest page-aligned signed 64-bit limit",
       {{"/proc/self/cgroup", kV1Cgroup},
        {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/memory/app/memory.limit_in_bytes", "9223372036854771712\n"}},
       kNone,
       kNone},
      {"v1, the parent holds the limits (a whole CPU)",
       {{"/proc/self/cgroup", "4:memory:/a/b\n3:cpu,cpuacct:/a/b\n"},
        {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/cpu,cpuacct/a/b/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/memory/a/b/memory.limit_in_bytes", "9223372036854771712\n"},
        {"/sys/fs/cgroup/memory/a/memory.limit_in_bytes", "33554432\n"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       1,
       32 * kMiB},
      {"v1, a mount of cpuacct alone is not the cpu controller's",
       {{"/proc/self/cgroup", "3:cpu,cpuacct:/app\n"},
        {"/proc/self/mountinfo",
         "34 32 0:31 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n"
         "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu,cpuacct\n"},
        {"/sys/fs/cgroup/cpuacct/app/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpuacct/app/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu/app/cpu.cfs_quota_us", "300000\n"},
        {"/sys/fs/cgroup/cpu/app/cpu.cfs_period_us", "100000\n"}},
       3,
       kNone},
      {"v1 controllers and v2 both: the tighter of each",
       {{"/proc/self/cgroup", std::string(kV1Cgroup) + "0::/app\n"},
        {"/proc/self/mountinfo",
         std::string(kV1Mounts) + "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_quota_us", "250000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/unified/app/cpu.max", "400000 100000\n"},
        {"/sys/fs/cgroup/memory/app/memory.limit_in_bytes", "33554432\n"},
        {"/sys/fs/cgroup/unified/app/memory.max", "25165824\n"}},
       3,
       24 * kMiB},
      // The layouts container runtimes make.
      {"v2 in a cgroup namespace of its own (Docker, Podman, containerd): limits at the mount "
       "point",
       {{"/proc/self/cgroup", "0::/\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/cpu.max", "200000 100000\n"},
        {"/sys/fs/cgroup/memory.max", "16777216\n"},
        {"/sys/fs/cgroup/memory.high", "max\n"}},
       2,
       16 * kMiB},
      {"v1 in a cgroup namespace of its own: a quota of one CPU",
       {{"/proc/self/cgroup", "4:memory:/\n3:cpu,cpuacct:/\n"},
        {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "33554432\n"}},
       1,
       32 * kMiB},
      // The runtime set the limit on a parent above the container's mount:
      // only memory.stat's hierarchical limit shows it. The CPU quota above
      // the mount has no such line, and is not seen.
      {"v1, the limits on a parent above the mount: memory.stat's hierarchical limit",
       {{"/proc/self/cgroup", "4:memory:/\n3:cpu,cpuacct:/\n"},
        {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
        {"/sys/fs/cgroup/memory/memory.stat",
         "cache 4096\nrss 8192\nhierarchical_memory_limit 16777216\n"
         "hierarchical_memsw_limit 9223372036854771712\ntotal_cache 4096\n"}},
       kNone,
       16 * kMiB},
      {"v1, memory.stat under the cgroup's own directory, the own limit lower",
       {{"/proc/self/cgroup", kV1Cgroup},
        {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/memory/app/memory.limit_in_bytes", "16777216\n"},
        {"/sys/fs/cgroup/memory/app/memory.stat", "hierarchical_memory_limit 33554432\n"},
        {"/sys/fs/cgroup/memory/memory.stat", "hierarchical_memory_limit 8388608\n"}},
       kNone,
       16 * kMiB},
      {"v1, memory.stat without a limit",
       {{"/proc/self/cgroup", kV1Cgroup},
        {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/memory/app/memory.stat",
         "hierarchical_memory_limit 9223372036854771712\n"}},
       kNone,
       kNone},
      // A mount whose root is an ancestor shows no name for the levels
      // between: a limit on the cgroup itself, below it, is not seen.
      {"v2, a mount root of /..: a limit on a level below it is not seen",
       {{"/proc/self/cgroup", "0::/\n"},
        {"/proc/self/mountinfo", "30 23 0:26 /.. /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/container/cpu.max", "100000 100000\n"},
        {"/sys/fs/cgroup/container/memory.max", "16777216\n"}},
       kNone,
       kNone},
      {"a Kubernetes pod: memory at the pod, CPU at the container",
       {{"/proc/self/cgroup",
         "0::/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod42.slice/"
         "cri-containerd-0123abcd.scope\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/kubepods.slice/memory.max", "1073741824\n"},
        {"/sys/fs/cgroup/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod42.slice/"
         "cpu.max",
         "400000 100000\n"},
        {"/sys/fs/cgroup/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod42.slice/"
         "memory.max",
         "67108864\n"},
        {"/sys/fs/cgroup/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod42.slice/"
         "cri-containerd-0123abcd.scope/cpu.max",
         "150000 100000\n"},
        {"/sys/fs/cgroup/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod42.slice/"
         "cri-containerd-0123abcd.scope/memory.max",
         "max\n"}},
       2,
       64 * kMiB},
      {"a container nested in a container: the outer's memory at the mount point, the inner's "
       "CPU below",
       {{"/proc/self/cgroup", "0::/docker/inner\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/memory.max", "50331648\n"},
        {"/sys/fs/cgroup/docker/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/docker/inner/cpu.max", "300000 100000\n"}},
       3,
       48 * kMiB},
      {"a host's v2 root, which has no limit files",
       {{"/proc/self/cgroup", "0::/\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/cgroup.controllers", "cpuset cpu io memory pids\n"}},
       kNone,
       kNone},
      {"a host mount seen from a cgroup namespace (root /..): its limits bind the parent",
       {{"/proc/self/cgroup", "0::/\n"},
        {"/proc/self/mountinfo", "30 23 0:26 /.. /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/cpu.max", "200000 100000\n"}},
       2,
       kNone},
      {"a mount of the namespace's own after a host mount (root /../..): the cgroup's own files",
       {{"/proc/self/cgroup", "0::/\n"},
        {"/proc/self/mountinfo",
         "30 23 0:26 /../.. /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
         "40 23 0:26 / /mnt/cgroup rw - cgroup2 cgroup2 rw\n"},
        {"/mnt/cgroup/cpu.max", "300000 100000\n"},
        {"/mnt/cgroup/memory.max", "25165824\n"}},
       3,
       24 * kMiB},
      {"a cgroup beside a host mount's root (/../other) is not shown by it",
       {{"/proc/self/cgroup", "0::/\n"},
        {"/proc/self/mountinfo", "30 23 0:26 /../other /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/cpu.max", "100000 100000\n"}},
       kNone,
       kNone},
      {"no /proc/self/cgroup", {}, kNone, kNone},
      {"no /proc/self/mountinfo: the hierarchy cannot be found",
       {{"/proc/self/cgroup", "0::/\n"}, {"/sys/fs/cgroup/cpu.max", "100000 100000\n"}},
       kNone,
       kNone},
      {"unreadable files (directories in their place)",
       {{"/proc/self/cgroup", "0::/app\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/app/cpu.max", "", true},
        {"/sys/fs/cgroup/app/memory.max", "", true}},
       kNone,
       kNone},
      {"malformed /proc/self/cgroup lines",
       {{"/proc/self/cgroup", "garbage\n0:/app\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/app/cpu.max", "100000 100000\n"}},
       kNone,
       kNone},
      {"v2 garbage: a quota without period, a size with a unit",
       {{"/proc/self/cgroup", "0::/app\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/app/cpu.max", "150000\n"},
        {"/sys/fs/cgroup/app/memory.max", "16M\n"},
        {"/sys/fs/cgroup/app/memory.high", "-1\n"}},
       kNone,
       kNone},
      {"v2 garbage: a zero period, an empty file, a leading space",
       {{"/proc/self/cgroup", "0::/a/b\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/a/b/cpu.max", "150000 0\n"},
        {"/sys/fs/cgroup/a/b/memory.max", ""},
        {"/sys/fs/cgroup/a/cpu.max", " 100000 100000\n"},
        {"/sys/fs/cgroup/a/memory.max", "16777216 \n"}},
       kNone,
       kNone},
      {"v1 garbage: a quota without its period, a size in hexadecimal",
       {{"/proc/self/cgroup", kV1Cgroup},
        {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/memory/app/memory.limit_in_bytes", "0x1000000\n"}},
       kNone,
       kNone},
  };
  for (const LimitsCase& row : cases) {
    SCOPED_TRACE(row.name);
    const FakeRoot root(row.files);
    const ContainerLimits limits = cardcheck::readContainerLimits(root.path());
    EXPECT_EQ(limits.cpuQuota, row.cpuQuota);
    EXPECT_EQ(limits.memoryBytes, row.memoryBytes);
    // A trailing slash on the root changes nothing.
    EXPECT_EQ(cardcheck::readContainerLimits(root.path() + "/").cpuQuota, row.cpuQuota);
  }
}

}  // namespace
