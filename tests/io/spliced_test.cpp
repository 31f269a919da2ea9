// Text handed to a real pipe by reference: with a seam that lets each
// vmsplice take only part, interrupts it, refuses it for good or cannot
// replace the pages, the reader gets every byte once and in order, even
// though the text's memory is written again right after each put, as a
// worker does with its slot. EPIPE is the write failure, or death by
// SIGPIPE, as with write(2).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "changing_file.hpp"
#include "io/spliced.hpp"
#include "io/writer.hpp"
#include "pipe.hpp"
#include "string_sys.hpp"

// The program's seam gives pages; the tests' in-memory seam and the one
// that catches writes keep to write(2).
static_assert(cardcheck::GivesPages<cardcheck::PosixSys>);
static_assert(!cardcheck::GivesPages<testing_support::StringSys>);
static_assert(!cardcheck::GivesPages<testing_support::ChangingFileSys>);

namespace {

const std::size_t kPage = cardcheck::pageBytes();
constexpr std::size_t kMin = cardcheck::kMinGivenBytes;

// The real calls, with faults on request; it gives pages as PosixSys does.
struct GivingSys : cardcheck::PosixSys {
  std::size_t takeAtMost = std::size_t(-1);  // bytes per vmsplice
  bool interrupt = false;                    // EINTR, then EAGAIN, before each real call
  int refuseAt = 0;                          // the n-th vmsplice (from 1) fails with refuseWith
  int refuseWith = 0;
  bool madviseFails = false;
  bool madviseIgnored = false;  // success, and the pages left as they are
  int closeReaderAt = 0;        // the n-th vmsplice first drains and closes the reader
  int reader = -1;
  std::string drained;
  int calls = 0;
  int faults = 0;
  std::size_t given = 0;

  ssize_t vmsplice(int fd, const ::iovec* pieces, std::size_t count, unsigned flags) {
    EXPECT_EQ(count, 1U);
    if (interrupt && ++faults % 3 != 0) {
      errno = faults % 3 == 1 ? EINTR : EAGAIN;
      return -1;
    }
    if (++calls == refuseAt) {
      errno = refuseWith;
      return -1;
    }
    if (calls == closeReaderAt) {
      fcntl(reader, F_SETFL, O_NONBLOCK);  // drained up to what is there
      char buffer[65536];
      for (ssize_t got; (got = ::read(reader, buffer, sizeof buffer)) > 0;) {
        drained.append(buffer, static_cast<std::size_t>(got));
      }
      ::close(reader);
    }
    ::iovec piece = pieces[0];
    piece.iov_len = std::min(piece.iov_len, takeAtMost);
    const ssize_t taken = cardcheck::PosixSys::vmsplice(fd, &piece, 1, flags);
    if (taken > 0) given += static_cast<std::size_t>(taken);
    return taken;
  }
  int madvise(void* address, std::size_t length, int advice) {
    if (madviseFails) {
      errno = EINVAL;
      return -1;
    }
    if (madviseIgnored) return 0;
    return cardcheck::PosixSys::madvise(address, length, advice);
  }
};

}  // namespace

namespace cardcheck {
template <>
inline constexpr bool kHandsPagesToPipes<GivingSys> = true;
}  // namespace cardcheck

namespace {

// Texts at every alignment and size that matters: whole pages at the
// threshold and a page under it, none at the ends or one byte, a text
// too short to give, one as large as a slot's.
struct Piece {
  std::size_t offset;  // from a page boundary
  std::size_t size;
};
std::vector<Piece> pieces() {
  return {
      {0, kMin},   {kPage - 1, 1 + kMin + 1},     {1, kPage - 1 + kMin},  {1, kPage - 1 + kMin - 1},
      {5, 100},    {kPage / 2, kMin + kPage - 1}, {4095 % kPage, 300000}, {0, std::size_t{1} << 20},
      {17, 777777}};
}

// Puts each piece, with a little pending text before every other one, and
// writes the memory over right after each put; returns what was meant.
std::string putAll(cardcheck::FdWriter<GivingSys>& out) {
  const std::size_t span = (std::size_t{2} << 20) + 2 * kPage;
  auto memory = std::make_unique<char[]>(span);
  std::string expected;
  int round = 0;
  for (const Piece& piece : pieces()) {
    for (int again = 0; again < 2; ++again, ++round) {
      if (round % 2 == 0) {
        const std::string pending = "pending " + std::to_string(round) + "\n";
        out.putText(pending.data(), pending.size());
        expected += pending;
      }
      const auto address = reinterpret_cast<std::uintptr_t>(memory.get());
      char* const text = memory.get() + (kPage - address % kPage) % kPage + piece.offset;
      for (std::size_t i = 0; i < piece.size; ++i) {
        text[i] = static_cast<char>('A' + (i / 7 + static_cast<std::size_t>(round)) % 26);
      }
      expected.append(text, piece.size);
      if (!out.putTextGivingPages(text, piece.size)) {
        cardcheck::keepForever(std::move(memory));
        memory = std::make_unique<char[]>(span);
        continue;
      }
      std::memset(text, '#', piece.size);  // as the next chunk would
    }
  }
  out.close();
  return expected;
}

std::string readAll(int fd) {
  std::string received;
  char buffer[65536];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
    received.append(buffer, static_cast<std::size_t>(got));
  }
  return received;
}

TEST(GivenPages, ReaderGetsEveryByteWhateverTheCallsDo) {
  const struct {
    const char* name;
    std::size_t takeAtMost;
    bool interrupt;
    int refuseAt;
    int refuseWith;
    bool madviseFails;
    bool madviseIgnored;
  } cases[] = {
      {"whole calls", std::size_t(-1), false, 0, 0, false, false},
      {"5000 bytes a call", 5000, false, 0, 0, false, false},
      {"a page a call", kPage, false, 0, 0, false, false},
      {"EINTR and EAGAIN before each call", 12345, true, 0, 0, false, false},
      {"EINVAL at the first call", std::size_t(-1), false, 1, EINVAL, false, false},
      {"ENOSYS at the first call", std::size_t(-1), false, 1, ENOSYS, false, false},
      {"EPERM (seccomp) midway", 5000, false, 9, EPERM, false, false},
      {"ENOMEM midway", kPage, false, 40, ENOMEM, false, false},
      {"EFAULT midway", 5000, false, 20, EFAULT, false, false},
      {"pages not replaced", 5000, false, 0, 0, true, false},
      {"advice taken, pages kept", 5000, false, 0, 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::Pipe pipe;
    GivingSys sys;
    sys.takeAtMost = c.takeAtMost;
    sys.interrupt = c.interrupt;
    sys.refuseAt = c.refuseAt;
    sys.refuseWith = c.refuseWith;
    sys.madviseFails = c.madviseFails;
    sys.madviseIgnored = c.madviseIgnored;
    std::string received;
    std::thread reader([&] { received = readAll(pipe.read); });
    std::vector<char> buffer(cardcheck::kOutputBlock);
    cardcheck::FdWriter<GivingSys> out(sys, pipe.write, buffer);
    pipe.write = -1;  // closed by the writer
    const std::string expected = putAll(out);
    reader.join();
    EXPECT_FALSE(out.failure());
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);  // megabytes: not printed
    if (c.refuseAt != 0) {
      EXPECT_EQ(sys.calls, c.refuseAt) << "a refused vmsplice is not tried again";
    } else if (c.madviseFails || c.madviseIgnored) {
      // The first put that gives anything is the last.
      EXPECT_LE(sys.given, kMin + kPage);
      EXPECT_GT(sys.given, 0U);
    } else {
      EXPECT_GT(sys.given, expected.size() / 2);
    }
  }
}

// Not a pipe: a file, and /dev/full, are written as before.
TEST(GivenPages, OtherDescriptorsAreWritten) {
  testing_support::TemporaryFile file("");
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  // The writer closes what it is given.
  for (const int fd : {dup(file.fd), full}) {
    GivingSys sys;
    std::vector<char> buffer(cardcheck::kOutputBlock);
    cardcheck::FdWriter<GivingSys> out(sys, fd, buffer);
    const std::string expected = putAll(out);
    EXPECT_EQ(sys.calls, 0);
    if (fd == full) {
      EXPECT_STREQ(out.failure().operation, "write");
      EXPECT_EQ(out.failure().error, ENOSPC);
    } else {
      EXPECT_FALSE(out.failure());
      EXPECT_EQ(lseek(file.fd, 0, SEEK_SET), 0);
      EXPECT_TRUE(readAll(file.fd) == expected);
    }
  }
}

// The reader gone at a vmsplice: what it had read is a prefix of the
// text, the failure is EPIPE, and nothing is written after.
void closeReaderAtSecondCall(cardcheck::IoFailure& failure, std::string& drained,
                             std::string& expected) {
  testing_support::Pipe pipe;
  GivingSys sys;
  sys.reader = pipe.read;
  sys.closeReaderAt = 2;
  pipe.read = -1;  // closed by the seam
  std::vector<char> buffer(cardcheck::kOutputBlock);
  cardcheck::FdWriter<GivingSys> out(sys, pipe.write, buffer);
  pipe.write = -1;  // closed by the writer
  std::vector<char> text(300000);
  for (int round = 0; round < 3; ++round) {
    std::fill(text.begin(), text.end(), static_cast<char>('a' + round));
    expected.append(text.data(), text.size());
    out.putTextGivingPages(text.data(), text.size());
  }
  out.close();
  failure = out.failure();
  drained = sys.drained;
}

TEST(GivenPages, ReaderGoneIsTheWriteFailureWhenSigpipeIsIgnored) {
  struct sigaction ignore = {};
  struct sigaction old = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
  cardcheck::IoFailure failure;
  std::string drained;
  std::string expected;
  closeReaderAtSecondCall(failure, drained, expected);
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_STREQ(failure.operation, "write");
  EXPECT_EQ(failure.error, EPIPE);
  EXPECT_GE(drained.size(), 300000U);
  EXPECT_LT(drained.size(), 600000U);
  EXPECT_TRUE(expected.compare(0, drained.size(), drained) == 0);
}

TEST(GivenPagesDeathTest, ReaderGoneKillsBySigpipe) {
  // Forked, not run again from exec: under qemu-user without binfmt_misc
  // (a chroot's cross suites) the test binary cannot be executed by path.
  // No other thread runs here, so the fork is safe.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_DFL);
        cardcheck::IoFailure failure;
        std::string drained;
        std::string expected;
        closeReaderAtSecondCall(failure, drained, expected);
        _exit(0);
      },
      ::testing::KilledBySignal(SIGPIPE), "");
}

}  // namespace
