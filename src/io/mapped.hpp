// A regular file read through mappings: one window at a time on the one
// thread, or a whole region under the threads, and the SIGBUS handler that
// keeps a file cut short (or a disk failing) under a mapping from killing
// the process. Uses io/sys.hpp.
//
// Invariants:
// - A mapping is PROT_READ and MAP_PRIVATE and is never written, so its
//   pages stay the page cache's own: MADV_DONTNEED only gives them back, and
//   touching them again maps the same bytes from the page cache (or faults,
//   if the file has been cut meanwhile).
// - At most one mapping is armed (MappedWindow below) at a time, and only
//   while it is mapped. A SIGBUS the kernel raises at an address inside it
//   is a page the file no longer backs; any other SIGBUS (another mapping's,
//   or one sent by a process) is not ours and kills as it would have.
// - The handler touches only lock-free atomics, async-signal-safe calls
//   and errno, which it gives back as it found it.
// - The handler records the first faulting page before it puts zero pages
//   in place. Another thread can only read those zeros after the kernel has
//   changed the mapping, which the mmap call does after the record's store
//   in the handler's own order; so whoever confirms bytes against the record
//   (with acquire) after reading zeros sees the record, and throws the
//   bytes away.
// - Bytes are used only once confirmed: no fault recorded at or before
//   them, and the file still that long.
// - Without the handler nothing is mapped: the file is read with read(2).
#pragma once

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>

#include "io/sys.hpp"

namespace cardcheck {

// Regular files are mapped this much at a time on one thread: mapped pages
// count as resident, so the window bounds the memory a large file takes.
inline constexpr std::size_t kMapWindow = std::size_t{2} << 20;

namespace detail {

// The armed mapping and its fault record, shared with the SIGBUS handler.
// A file cut short while it is mapped (or a disk that fails under it) makes
// the pages concerned raise SIGBUS. The handler puts zero pages in their
// place, from the first such page to the end of the mapping, and records
// where that was; the reader then throws away what was decided from it
// since its last check and takes the rest of the file through read(2),
// which tells the end of the file from an I/O error.
struct MappedWindow {
  // What the handler reads must be lock-free atomics: a lock the
  // interrupted thread holds would never be released.
  static_assert(std::atomic<char*>::is_always_lock_free);
  static inline std::atomic<char*> begin = nullptr;
  static inline std::atomic<char*> end = nullptr;
  // The first page that faulted, or null. Any thread may fault.
  static inline std::atomic<char*> fault = nullptr;
  static inline std::size_t pageSize = 4096;

  // Armed before any thread reads the mapping and disarmed before it is
  // unmapped, each by the thread that maps it; a fault raised by a read of
  // the mapping is ordered after the arming by that read.
  static void arm(char* mapping, std::size_t length) {
    fault.store(nullptr);
    end.store(mapping + length);
    begin.store(mapping);
  }
  static void disarm() {
    begin.store(nullptr);
    end.store(nullptr);
  }

  // Zero pages in place of [page, page + length). Other threads may be
  // reading them: they see the file's bytes or zeros, and what they decided
  // is thrown away. ThreadSanitizer would take the mapping for a write that
  // races those reads, so its build goes past its interceptor.
  static bool zeroPages(char* page, std::size_t length) {
    constexpr int kFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED;
#if defined(__SANITIZE_THREAD__) && defined(__x86_64__)
    return ::syscall(SYS_mmap, page, length, PROT_READ, kFlags, -1, 0) != -1;
#else
    return ::mmap(page, length, PROT_READ, kFlags, -1, 0) != MAP_FAILED;
#endif
  }

  // Ours is only a SIGBUS the kernel raised (si_code > 0: kill(2),
  // sigqueue(3) and tgkill(2) give 0 or less) for an address inside the
  // armed mapping. Anything else gets the default action, as if no handler
  // were there: the process ends by SIGBUS.
  static void onSigbus(int signal, siginfo_t* info, void*) {
    const int savedErrno = errno;
    char* const address = static_cast<char*>(info->si_addr);
    char* const windowBegin = begin.load();
    char* const windowEnd = end.load();
    if (info->si_code > 0 && windowBegin != nullptr && address >= windowBegin &&
        address < windowEnd) {
      char* const page =
          windowBegin + static_cast<std::size_t>(address - windowBegin) / pageSize * pageSize;
      // Recorded before the zero pages go in: a thread that reads them and
      // hands its chunk on cannot have it checked before the record exists.
      char* earlier = fault.load();
      while ((earlier == nullptr || page < earlier) &&
             !fault.compare_exchange_weak(earlier, page)) {
      }
      if (zeroPages(page, static_cast<std::size_t>(windowEnd - page))) {
        errno = savedErrno;
        return;
      }
    }
    // Blocked while the handler runs, the signal raised again is taken with
    // the default action as the handler returns.
    struct sigaction defaultAction = {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    ::sigaction(signal, &defaultAction, nullptr);
    ::raise(signal);
    errno = savedErrno;
  }

  // Installs the handler; false when the system refuses it, and then
  // nothing may be mapped. Asked once per reader, which is once per run.
  template <class Sys>
  static bool installHandler(Sys& sys) {
    pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction action = {};
    action.sa_sigaction = onSigbus;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return sys.sigaction(SIGBUS, &action, nullptr) == 0;
  }
};

// Of the bytes of a mapping up to file offset `until`, the end of those
// still the file's: no fault recorded before them, and the file still that
// long (a failed fstat says nothing against them). Mapping starts at file
// offset `offset`.
template <class Sys>
off_t stillInFile(Sys& sys, int fd, const char* mapping, off_t offset, off_t until) {
  const char* fault = MappedWindow::fault.load();
  if (fault != nullptr) until = std::min(until, offset + (fault - mapping));
  return heldUpTo(sys, fd, until);
}

}  // namespace detail

// The windows of a regular file, mapped one after another from an offset
// on, as the one thread reads them. Bytes of a window can vanish while they
// are used, so the caller keeps what it decided from a window only once
// confirmOrTrim() confirms it.
template <class Sys>
class MappedWindows {
 public:
  MappedWindows(Sys& sys, int fd, std::size_t windowBytes)
      : sys_(sys), fd_(fd), windowBytes_(windowBytes) {}
  MappedWindows(const MappedWindows&) = delete;
  MappedWindows& operator=(const MappedWindows&) = delete;
  ~MappedWindows() { unmap(); }

  // Windows start at `offset` from now on, the one mapped now is given up.
  // False when nothing may be mapped.
  bool startAt(off_t offset) {
    if (!detail::MappedWindow::installHandler(sys_)) return false;
    restartAt(offset);
    return true;
  }

  // Goes on from `offset`, after another reader has used the bytes before.
  void restartAt(off_t offset) {
    unmap();
    data_ = nullptr;
    windowOffset_ = nextOffset_ = offset;
    cut_ = false;
  }

  // Where the file must be read from once mapping ends.
  off_t resumeOffset() const { return nextOffset_; }
  // Whether the bytes after the window are left to read(2): the file was
  // cut under it.
  bool cut() const { return cut_; }

  // The file offset of a byte of the window (or of the offset where the
  // next window starts, for a null position before any is mapped).
  off_t offsetOf(const unsigned char* position) const { return windowOffset_ + (position - data_); }

  // Maps the next window as [begin, end). False when there is nothing more
  // to map (the size seen says so, the window was cut, or the mapping
  // fails): the file is then read from resumeOffset() on.
  bool mapNext(const unsigned char*& begin, const unsigned char*& end) {
    unmap();
    struct stat status = {};
    if (cut_ || sys_.fstat(fd_, &status) != 0 || status.st_size <= nextOffset_) return false;
    const auto page = static_cast<off_t>(detail::MappedWindow::pageSize);
    const off_t mapStart = nextOffset_ / page * page;
    const auto length = static_cast<std::size_t>(
        std::min<off_t>(status.st_size - mapStart, static_cast<off_t>(windowBytes_)));
    // No MAP_POPULATE: it spins for minutes on a page that fails to read,
    // and faulting pages in as they are used measured faster anyway.
    void* mapped = sys_.mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd_, mapStart);
    if (mapped == MAP_FAILED) return false;
    mapping_ = static_cast<char*>(mapped);
    mappingLength_ = length;
    detail::MappedWindow::arm(mapping_, length);
    data_ = reinterpret_cast<const unsigned char*>(mapping_);
    windowOffset_ = mapStart;
    begin = data_ + (nextOffset_ - mapStart);
    end = data_ + length;
    nextOffset_ = mapStart + static_cast<off_t>(length);
    return true;
  }

  // True when every byte of [begin, end) of the window still is what the
  // file holds. Otherwise trims end to where the file's bytes end (never
  // before begin), and leaves the rest of the file to read(2).
  bool confirmOrTrim(const unsigned char* begin, const unsigned char*& end) {
    const off_t there = detail::stillInFile(sys_, fd_, mapping_, windowOffset_, offsetOf(end));
    if (there >= offsetOf(end)) return true;
    end = std::max(data_ + std::max<off_t>(there - windowOffset_, 0), begin);
    nextOffset_ = offsetOf(end);
    cut_ = true;
    return false;
  }

 private:
  void unmap() {
    if (mapping_ == nullptr) return;
    detail::MappedWindow::disarm();
    sys_.munmap(mapping_, mappingLength_);
    mapping_ = nullptr;
  }

  Sys& sys_;
  int fd_;
  std::size_t windowBytes_;
  char* mapping_ = nullptr;
  std::size_t mappingLength_ = 0;
  const unsigned char* data_ = nullptr;  // the window's first byte
  off_t windowOffset_ = 0;               // its file offset
  off_t nextOffset_ = 0;                 // where the next window (or read) starts
  bool cut_ = false;
};

}  // namespace cardcheck
