// A read-only FUSE file system with one file whose reads past a given
// offset fail with EIO, as a failing disk does: served by a thread of the
// test over /dev/fuse with the kernel's own protocol, no library. Mounting
// needs root (CAP_SYS_ADMIN) and /dev/fuse; mounted() says whether it
// worked.
#pragma once

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class FailingFuse {
 public:
  // The file is `name` in the mount's root; reads of bytes from failFrom on
  // fail.
  FailingFuse(std::string content, std::uint64_t failFrom)
      : content_(std::move(content)), failFrom_(failFrom) {
    char directory[] = "/tmp/cardcheck-fuse-XXXXXX";
    if (mkdtemp(directory) == nullptr) return;
    directory_ = directory;
    device_ = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device_ < 0) return;
    const std::string options =
        "fd=" + std::to_string(device_) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (mount("cardcheck-test", directory_.c_str(), "fuse", MS_NOSUID | MS_NODEV | MS_RDONLY,
              options.c_str()) != 0) {
      return;
    }
    mounted_ = true;
    if (pipe2(stop_, O_CLOEXEC) != 0) return;
    server_ = std::thread([this] { serve(); });
  }
  ~FailingFuse() {
    if (mounted_) umount2(directory_.c_str(), MNT_DETACH);
    if (server_.joinable()) {
      close(stop_[1]);  // the server stops, then its device is closed
      server_.join();
      close(stop_[0]);
    }
    if (device_ >= 0) close(device_);
    if (!directory_.empty()) rmdir(directory_.c_str());
  }
  FailingFuse(const FailingFuse&) = delete;
  FailingFuse& operator=(const FailingFuse&) = delete;

  bool mounted() const { return mounted_; }
  std::string path() const { return directory_ + "/batch"; }

 private:
  static constexpr std::uint64_t kFile = 2;

  fuse_attr attributes(std::uint64_t node) const {
    fuse_attr attr{};
    attr.ino = node;
    attr.nlink = 1;
    attr.blksize = 4096;
    if (node == FUSE_ROOT_ID) {
      attr.mode = S_IFDIR | 0755;
    } else {
      attr.mode = S_IFREG | 0444;
      attr.size = content_.size();
      attr.blocks = (content_.size() + 511) / 512;
    }
    return attr;
  }

  void reply(std::uint64_t unique, int error, const void* body = nullptr, std::size_t size = 0) {
    std::vector<char> message(sizeof(fuse_out_header) + size);
    fuse_out_header header{};
    header.len = static_cast<std::uint32_t>(message.size());
    header.error = -error;
    header.unique = unique;
    std::memcpy(message.data(), &header, sizeof header);
    if (size != 0) std::memcpy(message.data() + sizeof header, body, size);
    [[maybe_unused]] const ssize_t written = write(device_, message.data(), message.size());
  }

  void serve() {
    std::vector<char> buffer(1 << 21);
    for (;;) {
      pollfd ready[2] = {{device_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(ready, 2, -1) < 0) continue;
      if (ready[1].revents != 0 || (ready[0].revents & (POLLERR | POLLHUP)) != 0) return;
      const ssize_t got = read(device_, buffer.data(), buffer.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < static_cast<ssize_t>(sizeof(fuse_in_header))) return;  // unmounted
      fuse_in_header in{};
      std::memcpy(&in, buffer.data(), sizeof in);
      const char* body = buffer.data() + sizeof in;
      switch (in.opcode) {
        case FUSE_INIT: {
          fuse_init_in init{};
          std::memcpy(&init, body,
                      std::min(sizeof init, static_cast<std::size_t>(got) - sizeof in));
          fuse_init_out out{};
          out.major = FUSE_KERNEL_VERSION;
          out.minor = std::min<std::uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
          out.max_readahead = init.max_readahead;
          out.max_write = 1 << 16;
          out.max_background = 16;
          out.congestion_threshold = 12;
          reply(in.unique, 0, &out, sizeof out);
          break;
        }
        case FUSE_LOOKUP: {
          if (std::strcmp(body, "batch") != 0) {
            reply(in.unique, ENOENT);
            break;
          }
          fuse_entry_out out{};
          out.nodeid = kFile;
          out.attr = attributes(kFile);
          out.entry_valid = out.attr_valid = 3600;
          reply(in.unique, 0, &out, sizeof out);
          break;
        }
        case FUSE_GETATTR: {
          fuse_attr_out out{};
          out.attr = attributes(in.nodeid);
          out.attr_valid = 3600;
          reply(in.unique, 0, &out, sizeof out);
          break;
        }
        case FUSE_OPEN: {
          fuse_open_out out{};
          out.fh = 1;
          reply(in.unique, 0, &out, sizeof out);
          break;
        }
        case FUSE_READ: {
          fuse_read_in read{};
          std::memcpy(&read, body, sizeof read);
          if (read.offset >= content_.size()) {
            reply(in.unique, 0);
          } else if (read.offset + read.size > failFrom_) {
            reply(in.unique, EIO);
          } else {
            const std::size_t size =
                std::min<std::size_t>(read.size, content_.size() - read.offset);
            reply(in.unique, 0, content_.data() + read.offset, size);
          }
          break;
        }
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
          break;  // no reply
        case FUSE_FLUSH:
        case FUSE_RELEASE:
          reply(in.unique, 0);
          break;
        case FUSE_DESTROY:
          reply(in.unique, 0);
          return;
        default:
          reply(in.unique, ENOSYS);
      }
    }
  }

  std::string content_;
  std::uint64_t failFrom_;
  std::string directory_;
  int device_ = -1;
  int stop_[2] = {-1, -1};
  bool mounted_ = false;
  std::thread server_;
};

}  // namespace testing_support
