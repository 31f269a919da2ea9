// Text handed to a pipe by reference with vmsplice(2) instead of copied
// into it with write(2): Linux only, and only for a system seam that has
// the call. Uses io/sys.hpp.
//
// The pipe keeps references to the pages it is given until its reader has
// consumed them, and a reader that splices them into a file or tees them
// into another pipe may keep them much longer; the bytes it reads are
// whatever those pages hold then. So a page given is never written again:
// once given, the memory it backed gets fresh zero pages in its place
// (MADV_DONTNEED on private anonymous memory), and the caller may write
// those addresses again while the pipe holds the old pages alone. Only
// whole pages inside the text are given; the partial pages at its ends
// share memory with other data and are copied.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include "io/platform.hpp"
#include "io/sys.hpp"

#if CARDCHECK_BACKEND_LINUX
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <concepts>
#endif

namespace cardcheck {

// The smallest run of whole pages worth giving: below it the copy saved is
// a few microseconds, about what pinning the pages and replacing them
// costs. The threaded path's texts are some 360 KiB, so this only keeps
// tiny chunks (and texts of long lines) on the copy path.
inline constexpr std::size_t kMinGivenBytes = std::size_t{64} << 10;

#if CARDCHECK_BACKEND_LINUX

// The calls a seam needs to give pages.
template <class Sys>
concept HasPageCalls = requires(Sys& sys, const ::iovec* pieces, void* address) {
  { sys.vmsplice(1, pieces, std::size_t{1}, 0U) } -> std::same_as<ssize_t>;
  { sys.madvise(address, std::size_t{1}, MADV_DONTNEED) } -> std::same_as<int>;
};

// A seam that gives pages to a pipe: one that says so (kHandsPagesToPipes,
// io/posix_sys.hpp) and has the calls.
template <class Sys>
concept GivesPages = kHandsPagesToPipes<Sys> && HasPageCalls<Sys>;

inline std::size_t pageBytes() {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// Gives [data, data + size) to the pipe fd, from the start, as far as it
// goes. A vmsplice that fails has taken nothing (the kernel returns an
// error only when it added no page to the pipe), and one that takes part
// is called again for the rest; interrupted calls and a full non-blocking
// pipe are retried as every transfer is. Returns the bytes the pipe took.
// EPIPE is the write failure write(2) would have met (with the same
// SIGPIPE, sent by the kernel); any other failure sets `refused` and the
// caller writes the rest.
template <GivesPages Sys>
std::size_t givePages(Sys& sys, int fd, const char* data, std::size_t size, IoFailure& failure,
                      bool& refused) {
  std::size_t given = 0;
  while (given != size) {
    // vmsplice only reads the memory it is given (no SPLICE_F_GIFT).
    const ::iovec piece{const_cast<char*>(data + given), size - given};
    IoFailure failed;
    const ssize_t taken = retryTransfer(sys, fd, POLLOUT, "write", failed,
                                        [&] { return sys.vmsplice(fd, &piece, 1, 0U); });
    if (taken <= 0) {
      if (failed.error == EPIPE) {
        failure = failed;
      } else {
        refused = true;
      }
      break;
    }
    given += static_cast<std::size_t>(taken);
  }
  return given;
}

// Puts fresh zero pages where the first `given` bytes of the page-aligned
// `pages` were given, a page partly given included. False when they could
// not be replaced: that memory still maps pages the pipe reads and must
// never be written again (see keepForever). Advice taken but not followed
// (an emulator or sandbox might) shows as a first byte still there: that
// counts as not replaced too, as does a text that began with a NUL, which
// only costs the page handing for the rest of the run.
template <GivesPages Sys>
bool replacePages(Sys& sys, char* pages, std::size_t given) {
  const std::size_t page = pageBytes();
  if (sys.madvise(pages, (given + page - 1) / page * page, MADV_DONTNEED) != 0) return false;
  return *static_cast<volatile const char*>(pages) == 0;
}

#else

// The generic POSIX and Windows backends copy every byte with their write.
template <class Sys>
concept GivesPages = false;

#endif

// Memory whose pages a pipe may still read and that could not be given
// fresh ones: never written again, so never freed either (freed, the
// allocator would hand it out again). Held where a leak checker sees it.
inline void keepForever(std::unique_ptr<char[]> memory) {
  static auto* const kept = new std::vector<std::unique_ptr<char[]>>();
  try {
    kept->push_back(std::move(memory));
  } catch (const std::bad_alloc&) {
    static_cast<void>(memory.release());
  }
}

}  // namespace cardcheck
