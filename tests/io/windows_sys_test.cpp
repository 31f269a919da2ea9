// The Windows backend's calls on real handles (pipes and files, under Wine
// in CI): the end of a pipe's input, a pipe whose reader is gone, offsets
// only where a file has one, every byte moved as it is (CR LF and Ctrl-Z
// included), each Win32 failure named by the errno Linux names it by, and
// the threads reading a file at offsets, each through a handle of its own.
#include "io/windows_sys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "batch.hpp"
#include "random_lines.hpp"
#include "reference.hpp"
#include "string_sys.hpp"
#include "win32_handles.hpp"

namespace {

using cardcheck::WindowsSys;

const std::string V = "4111 1111 1111 1111";  // passes
const std::string I = "4111 1111 1111 1112";  // fails

TEST(WindowsErrors, EachWin32FailureHasThePosixName) {
  const struct {
    DWORD error;
    bool writing;
    int expected;
    const char* note;
  } cases[] = {
      {ERROR_NO_DATA, true, EPIPE, "writing to a pipe whose reader closed it"},
      {ERROR_BROKEN_PIPE, true, EPIPE, "the same, as some pipes say it"},
      {ERROR_PIPE_NOT_CONNECTED, true, EPIPE, "a named pipe no longer connected"},
      {ERROR_NO_DATA, false, EAGAIN, "reading an empty pipe in PIPE_NOWAIT mode"},
      {ERROR_DISK_FULL, true, ENOSPC, "a full disk"},
      {ERROR_HANDLE_DISK_FULL, true, ENOSPC, "a full disk, as FAT says it"},
      {ERROR_INVALID_HANDLE, true, EBADF, "no standard output"},
      {ERROR_ACCESS_DENIED, false, EBADF, "standard input open for writing only"},
      {ERROR_INVALID_FUNCTION, false, EISDIR, "a directory as standard input"},
      {ERROR_NOT_ENOUGH_MEMORY, true, ENOMEM, "no memory for the transfer"},
      {ERROR_OPERATION_ABORTED, false, EINTR, "a cancelled call, retried"},
      {ERROR_NEGATIVE_SEEK, false, EINVAL, "a seek before the start"},
      {ERROR_CRC, false, EIO, "a failing disk"},
      {ERROR_GEN_FAILURE, true, EIO, "anything else"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cardcheck::detail::errnoOfWin32(c.error, c.writing), c.expected) << c.note;
  }
}

using testing_support::Pipe;
using testing_support::TemporaryFile;

// The size the tests' pipes have: room for a few blocks of verdicts.
constexpr DWORD kPipeBytes = 1 << 16;

// Reads what a pipe holds until its writers are gone.
std::string drain(HANDLE handle) {
  std::string text;
  char buffer[4096];
  for (DWORD got = 0;
       ReadFile(handle, buffer, sizeof buffer, &got, nullptr) != FALSE && got != 0;) {
    text.append(buffer, got);
  }
  return text;
}

TEST(WindowsSys, PipeWhoseWriterClosedEndsTheInput) {
  Pipe pipe(kPipeBytes);
  DWORD put = 0;
  ASSERT_TRUE(WriteFile(pipe.write, "ab", 2, &put, nullptr));
  pipe.closeWrite();
  WindowsSys sys;
  sys.bind(0, pipe.read);
  char buffer[8];
  EXPECT_EQ(sys.read(0, buffer, sizeof buffer), 2);
  EXPECT_EQ(sys.read(0, buffer, sizeof buffer), 0);
}

TEST(WindowsSys, PipeWhoseReaderClosedIsABrokenPipe) {
  Pipe pipe(kPipeBytes);
  pipe.closeRead();
  WindowsSys sys;
  sys.bind(1, pipe.write);
  errno = 0;
  EXPECT_EQ(sys.write(1, "Valid\n", 6), -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST(WindowsSys, OnlyAFileHasAnOffset) {
  Pipe pipe(kPipeBytes);
  TemporaryFile file("0123456789");
  WindowsSys sys;
  sys.bind(0, pipe.read);
  errno = 0;
  EXPECT_EQ(sys.lseek(0, 0, SEEK_CUR), -1);
  EXPECT_EQ(errno, ESPIPE);
  sys.bind(0, file.handle);
  EXPECT_EQ(sys.lseek(0, 7, SEEK_SET), 7);
  EXPECT_EQ(sys.lseek(0, -3, SEEK_CUR), 4);
  char digit = 0;
  EXPECT_EQ(sys.read(0, &digit, 1), 1);
  EXPECT_EQ(digit, '4');
  struct stat status = {};
  ASSERT_EQ(sys.fstat(0, &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_size, 10);
  sys.bind(0, pipe.read);
  ASSERT_EQ(sys.fstat(0, &status), 0);
  EXPECT_FALSE(S_ISREG(status.st_mode));
}

// The backend, counting the waits of non-blocking handles (read by the
// test's other threads too).
struct CountingSys : WindowsSys {
  std::atomic<int> polls = 0;
  int poll(cardcheck::pollfd* fds, cardcheck::nfds_t count, int timeout) {
    ++polls;
    return WindowsSys::poll(fds, count, timeout);
  }
};

// Fills a pipe in PIPE_NOWAIT mode through descriptor 1 of sys; the last
// write's result, -1 once it is full.
ssize_t fillPipe(WindowsSys& sys) {
  const std::string block(4096, 'x');
  ssize_t put = 0;
  for (int writes = 0; writes < 1 << 14 && (put = sys.write(1, block.data(), block.size())) > 0;) {
    ++writes;
  }
  return put;
}

// A pipe in PIPE_NOWAIT mode says EAGAIN when it has nothing for a read
// or no room for a write; the driver waits on it and loses nothing.
TEST(WindowsSys, NonBlockingPipesAreWaitedOn) {
  Pipe input(kPipeBytes);
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  ASSERT_TRUE(SetNamedPipeHandleState(input.read, &mode, nullptr, nullptr) != FALSE);
  CountingSys sys;
  sys.bind(0, input.read);
  char byte = 0;
  errno = 0;
  EXPECT_EQ(sys.read(0, &byte, 1), -1);
  EXPECT_EQ(errno, EAGAIN);

  Pipe full(kPipeBytes);
  ASSERT_TRUE(SetNamedPipeHandleState(full.write, &mode, nullptr, nullptr) != FALSE);
  sys.bind(1, full.write);
  EXPECT_EQ(fillPipe(sys), -1) << "the pipe never filled";
  EXPECT_EQ(errno, EAGAIN);

  // The driver on both: input fed a few bytes at a time, output read slowly.
  // 20 KB of verdicts, more than the pipe holds.
  std::string batch = "3000\n";
  for (int line = 0; line < 3000; ++line) batch += (line % 3 == 0 ? V : I) + "\n";
  Pipe output(kPipeBytes);
  ASSERT_TRUE(SetNamedPipeHandleState(output.write, &mode, nullptr, nullptr) != FALSE);
  sys.bind(1, output.write);
  std::thread feeder([&] {
    // Nothing until the driver has found the input empty and waits on it:
    // otherwise, on a busy machine, the whole batch could be in the pipe
    // before the driver's first read, and the output read as fast as it
    // is written, so that nothing is ever waited on. (At most 10 s: a
    // driver that never waits fails below.)
    for (int waited = 0; waited < 10000 && sys.polls.load() == 0; ++waited) Sleep(1);
    for (std::size_t at = 0; at < batch.size(); at += 97) {
      DWORD written = 0;
      WriteFile(input.write, batch.data() + at,
                static_cast<DWORD>(std::min<std::size_t>(97, batch.size() - at)), &written,
                nullptr);
      Sleep(0);
    }
    input.closeWrite();
  });
  std::string verdicts;
  std::thread reader([&] {
    char buffer[5];
    for (DWORD got = 0;
         ReadFile(output.read, buffer, sizeof buffer, &got, nullptr) != FALSE && got != 0;) {
      verdicts.append(buffer, got);
    }
  });
  std::vector<char> in(64), out(cardcheck::kMinOutputBuffer);
  const cardcheck::IoFailure failure = cardcheck::runBatch(sys, 0, 1, in, out);
  output.write = nullptr;  // closed by the driver
  feeder.join();
  reader.join();
  EXPECT_FALSE(failure) << failure.operation << " " << failure.error;
  EXPECT_EQ(verdicts, reference::runBatch(batch));
  EXPECT_GT(sys.polls.load(), 0);
}

// A write that takes nothing and says it succeeded (a full pipe in
// PIPE_NOWAIT mode that nobody reads) is waited on a bounded number of
// times, then is a write error: the driver never spins for ever.
TEST(WindowsSys, WritesThatTakeNothingFailInTheEnd) {
  Pipe full(kPipeBytes);
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  ASSERT_TRUE(SetNamedPipeHandleState(full.write, &mode, nullptr, nullptr) != FALSE);
  CountingSys sys;
  sys.bind(1, full.write);
  ASSERT_EQ(fillPipe(sys), -1) << "the pipe never filled";
  std::string batch = "3000\n";
  for (int line = 0; line < 3000; ++line) batch += V + "\n";
  TemporaryFile file(batch);
  sys.bind(0, file.handle);
  std::vector<char> in(4096), out(cardcheck::kMinOutputBuffer);
  const cardcheck::IoFailure failure = cardcheck::runBatch(sys, 0, 1, in, out);
  EXPECT_STREQ(failure.operation, "write");
  EXPECT_EQ(failure.error, EIO);
  EXPECT_LE(sys.polls.load(), WindowsSys::kMaxEmptyWrites);
}

// The whole driver on the backend: a file in, a pipe out. No byte is
// translated (an LF stays an LF, a Ctrl-Z is a character like any other),
// and the file is left just past the last byte used.
TEST(WindowsSys, DriverMovesEveryByteAsItIsAndLeavesTheOffset) {
  const struct {
    const char* note;
    std::string batch;
    std::string rest;
  } cases[] = {
      {"LF lines", "2\n" + V + "\n" + I + "\n", "the rest\n"},
      {"CR LF lines", "2\r\n" + V + "\r\n" + I + "\r\n", "\r\nmore\r\n"},
      {"Ctrl-Z after the count", "3\n\x1a\n" + V + "\n" + I + "\n", "\x1a"},
      {"Ctrl-Z inside a line",
       "2\n" + V +
           "\x1a\n4111 1111 \x1a"
           "111 1111\n",
       ""},
      {"count alone, no end", "2", ""},
      {"beyond one read block", "1\n" + V + "\n", std::string(3 << 20, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    TemporaryFile file(c.batch + c.rest);
    Pipe pipe;
    WindowsSys sys;
    sys.bind(0, file.handle);
    sys.bind(1, pipe.write);
    std::string output;
    std::thread reader([&] { output = drain(pipe.read); });
    std::vector<char> in(cardcheck::kInputBlock);
    std::vector<char> out(cardcheck::kOutputBlock);
    const cardcheck::IoFailure failure = cardcheck::runBatch(sys, 0, 1, in, out);
    pipe.write = nullptr;  // closed by the driver
    reader.join();
    EXPECT_FALSE(failure) << failure.operation << " " << failure.error;
    EXPECT_EQ(output, reference::runBatch(c.batch + c.rest));
    EXPECT_EQ(file.offset(), static_cast<LONGLONG>(c.batch.size()));
  }
}

TEST(WindowsSys, FailuresOfTheDriverNameTheirErrno) {
  const std::string batch = "1\n" + V + "\n";
  {
    SCOPED_TRACE("standard output open for reading only");
    TemporaryFile input(batch);
    TemporaryFile output("");
    WindowsSys sys;
    sys.bind(0, input.handle);
    HANDLE readOnly = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), output.handle, GetCurrentProcess(), &readOnly,
                                GENERIC_READ, FALSE, 0));
    sys.bind(1, readOnly);
    std::vector<char> in(4096), out(4096);
    const cardcheck::IoFailure failure = cardcheck::runBatch(sys, 0, 1, in, out);
    EXPECT_STREQ(failure.operation, "write");
    EXPECT_EQ(failure.error, EBADF);
    CloseHandle(readOnly);
  }
  {
    SCOPED_TRACE("the reader of standard output gone");
    TemporaryFile input(batch);
    Pipe pipe;
    pipe.closeRead();
    WindowsSys sys;
    sys.bind(0, input.handle);
    sys.bind(1, pipe.write);
    std::vector<char> in(4096), out(4096);
    const cardcheck::IoFailure failure = cardcheck::runBatch(sys, 0, 1, in, out);
    EXPECT_STREQ(failure.operation, "write");
    EXPECT_EQ(failure.error, EPIPE);
  }
}

// One handle given as standard output and standard error stays open for
// the error line after the output is closed.
TEST(WindowsSys, OutputSharedWithStandardErrorStaysOpen) {
  Pipe pipe(kPipeBytes);
  WindowsSys sys;
  sys.bind(1, pipe.write);
  sys.bind(2, pipe.write);
  EXPECT_EQ(sys.close(1), 0);
  DWORD put = 0;
  EXPECT_TRUE(WriteFile(pipe.write, "x", 1, &put, nullptr));
  // Its own handle is closed.
  Pipe other(kPipeBytes);
  sys.bind(1, other.write);
  EXPECT_EQ(sys.close(1), 0);
  other.write = nullptr;
  EXPECT_EQ(drain(other.read), "");
}

// The threads on real files: ReadFile at offsets, from workers, through
// handles reopened for each (ReOpenFile), with the verdicts and the offset
// left behind of the one thread, at 2 to 8 CPUs and chunk sizes across
// lines; and the standard handle's own position untouched by their reads.
TEST(WindowsSys, ThreadsReadTheFileAtOffsets) {
  struct WatchedSys : WindowsSys {
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> readsByWorkers = 0;
    std::atomic<int> readsOfTheStandardHandle = 0;
    ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) {
      if (std::this_thread::get_id() != caller) ++readsByWorkers;
      if (fd == 0) ++readsOfTheStandardHandle;
      return WindowsSys::pread(fd, buffer, size, offset);
    }
  };
  std::mt19937 random(111);
  const std::string batch = testing_support::fileBatch(random, 3000, 200);
  testing_support::StringSys model;
  model.input = batch;
  std::vector<char> in(4096), out(4096);
  ASSERT_FALSE(cardcheck::runBatch(model, 0, 1, in, out));
  for (unsigned cpus = 2; cpus <= 8; cpus += 3) {
    for (const std::size_t chunkBytes : {std::size_t{301}, std::size_t{4096}}) {
      SCOPED_TRACE(::testing::Message() << cpus << " CPUs, chunks of " << chunkBytes);
      TemporaryFile file(batch);
      Pipe pipe;
      WatchedSys sys;
      sys.bind(0, file.handle);
      sys.bind(1, pipe.write);
      std::string output;
      std::thread reader([&] { output = drain(pipe.read); });
      cardcheck::ParallelPlan plan = cardcheck::parallelPlan(cpus, {});
      plan.chunkBytes = chunkBytes;
      plan.minBytes = 0;
      plan.minLines = 0;
      const cardcheck::IoFailure failure =
          cardcheck::runBatch(sys, 0, 1, in, out, cardcheck::bestImplementation(), plan);
      pipe.write = nullptr;  // closed by the driver
      reader.join();
      EXPECT_FALSE(failure) << failure.operation << " " << failure.error;
      EXPECT_EQ(output, model.output);
      EXPECT_EQ(file.offset(), static_cast<LONGLONG>(model.position));
      EXPECT_GT(sys.readsByWorkers.load(), 0);
      EXPECT_EQ(sys.readsOfTheStandardHandle.load(), 0);
    }
  }
}

}  // namespace
