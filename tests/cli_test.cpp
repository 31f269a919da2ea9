// The built binaries through real descriptors: regular files, pipes fed
// whole and in pieces, a co-process over two pipes, failing and non-blocking
// descriptors, the offset left in a shared file, and flat memory. Every
// parametrised test runs the product binary and one binary per
// implementation; one more runs the product and an i386 build on a file past
// 4 GiB.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "binaries.hpp"
#include "failing_fuse.hpp"
#include "implementations.hpp"
#include "io/platform.hpp"
#include "io/writer.hpp"
#include "parallel/plan.hpp"
#include "reference.hpp"

namespace {

using testing_support::binaries;
using testing_support::Binary;
using testing_support::productBinary;

// The binary the running test starts, the CPUs it is kept to (0: all the
// test may use), the limits set on it (0: as inherited), and whether it is
// traced, for its threads and its own peak memory.
std::string binaryPath;
int childCpus = 0;
rlim_t childStackBytes = 0;
rlim_t childAddressSpaceBytes = 0;
bool traceChild = false;

// Keeps the calling process to the first `count` CPUs it may run on. The
// mask is sized by doubling, as the program sizes its own: the kernel
// refuses a mask smaller than its count of possible CPUs.
void keepToCpus(int count) {
  for (int size = 1024; size <= 1 << 22; size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) return;
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    if (sched_getaffinity(0, bytes, set) == 0) {
      for (int cpu = 0, kept = 0; cpu < size; ++cpu) {
        if (CPU_ISSET_S(cpu, bytes, set) && ++kept > count) CPU_CLR_S(cpu, bytes, set);
      }
      sched_setaffinity(0, bytes, set);
      CPU_FREE(set);
      return;
    }
    const int error = errno;
    CPU_FREE(set);
    if (error != EINVAL) return;
  }
}

// The CPUs this test may run on (up to 1024).
int availableCpus() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

class Cli : public ::testing::TestWithParam<Binary> {
 protected:
  void SetUp() override {
    binaryPath = GetParam().path;
    childCpus = 0;
    childStackBytes = 0;
    childAddressSpaceBytes = 0;
    traceChild = false;
    for (const auto& implementation : cardcheck::kImplementations) {
      if (GetParam().name == implementation.name) {
        CARDCHECK_SKIP_UNLESS_SUPPORTED(implementation);
      }
    }
  }
};
using Stress = Cli;

const std::string V = "4111 1111 1111 1111";  // passes
const std::string I = "4111 1111 1111 1112";  // fails

// VmHWM of a process whose memory is still there; -1 when unread.
long peakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;     // exit status, or -signal when killed
  long maxRssKiB = 0;  // traced: the program's own peak, -1 when it could not be read
  int threads = 0;     // traced: the threads it started
};

// Traces a child stopped at its exec (PTRACE_TRACEME) to its end: each
// thread it starts stops it once, and its main thread stops once more as
// it exits, its memory still there: /proc/<pid>/status's VmHWM is then the
// peak of the program's own address space. The peak that wait4 reports
// is no measure of it: a child started with fork() (or vfork, as
// posix_spawn does) keeps what the test process held at its peak, however
// long ago, through exec. False when the child was not traced (it could
// not be: the result is its exit status alone).
bool traceToTheEnd(pid_t pid, Outcome& outcome) {
  const auto statusOf = [](int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  };
  outcome.maxRssKiB = -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  if (!WIFSTOPPED(status)) {
    outcome.status = statusOf(status);
    return false;
  }
  ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
  ptrace(PTRACE_CONT, pid, 0, 0);
  for (;;) {
    const pid_t stopped = waitpid(-1, &status, __WALL);
    if (stopped < 0) return true;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (stopped != pid) continue;  // a thread's end
      outcome.status = statusOf(status);
      return true;
    }
    if (!WIFSTOPPED(status)) continue;
    int signal = WSTOPSIG(status);
    const int event = status >> 16;
    if (event == PTRACE_EVENT_CLONE) {
      ++outcome.threads;
      signal = 0;
    } else if (event == PTRACE_EVENT_EXIT) {
      if (stopped == pid) outcome.maxRssKiB = peakKiB(pid);
      signal = 0;
    } else if (event != 0 || signal == SIGSTOP || signal == SIGTRAP) {
      signal = 0;  // a new thread's first stop
    }
    ptrace(PTRACE_CONT, stopped, 0, signal);
  }
}

// The test writes to pipes whose reader may be gone; it must not die of it.
const bool kSigpipeIgnored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

std::string temporaryFile(const std::string& content) {
  char path[] = "/tmp/cardcheck-test-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  return path;
}

// Starts the program with the given descriptors (-1 leaves the descriptor
// closed in the child) and a default SIGPIPE, as a shell would.
pid_t spawn(int in, int out, int err) {
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    if (childCpus != 0) keepToCpus(childCpus);
    for (const auto& [resource, bytes] :
         {std::pair{RLIMIT_STACK, childStackBytes}, std::pair{RLIMIT_AS, childAddressSpaceBytes}}) {
      const rlimit limit = {bytes, bytes};
      if (bytes != 0 && setrlimit(resource, &limit) != 0) _exit(126);
    }
    // Untraced when tracing is refused: the parent then reads no peak.
    if (traceChild) ptrace(PTRACE_TRACEME, 0, 0, 0);
    const int wanted[3] = {in, out, err};
    int moved[3];
    for (int i = 0; i < 3; ++i)
      moved[i] = wanted[i] < 0 ? -1 : fcntl(wanted[i], F_DUPFD_CLOEXEC, 10);
    for (int i = 0; i < 3; ++i) {
      if (moved[i] < 0) {
        close(i);
      } else {
        dup2(moved[i], i);
      }
    }
    execl(binaryPath.c_str(), "cardcheck", "--ignored-argument", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

void finish(pid_t pid, Outcome& outcome) {
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  outcome.maxRssKiB = usage.ru_maxrss;
}

// Reads stdout and stderr pipes to their end.
void collect(int outFd, int errFd, Outcome& outcome) {
  std::vector<pollfd> fds;
  if (outFd >= 0) fds.push_back({outFd, POLLIN, 0});
  if (errFd >= 0) fds.push_back({errFd, POLLIN, 0});
  char buffer[65536];
  while (!fds.empty()) {
    poll(fds.data(), fds.size(), -1);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        (fds[i].fd == outFd ? outcome.out : outcome.err).append(buffer, static_cast<size_t>(got));
      } else {
        close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
  }
}

// The program started on stdin `in`, its stdout (unless given) and stderr
// on pipes the test reads.
struct Running {
  pid_t pid;
  int out;  // -1 when stdout was given
  int err;
  bool traced;
};

Running start(int in, int out = -2, bool nonBlockingOut = false) {
  int outPipe[2] = {-1, -1};
  int errPipe[2];
  if (out == -2) {
    EXPECT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
    if (nonBlockingOut) fcntl(outPipe[1], F_SETFL, fcntl(outPipe[1], F_GETFL) | O_NONBLOCK);
  }
  EXPECT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
  const pid_t pid = spawn(in, out == -2 ? outPipe[1] : out, errPipe[1]);
  if (out == -2) close(outPipe[1]);
  close(errPipe[1]);
  return {pid, outPipe[0], errPipe[0], traceChild};
}

Outcome finishCollecting(const Running& running) {
  Outcome outcome;
  if (!running.traced) {
    collect(running.out, running.err, outcome);
    finish(running.pid, outcome);
    return outcome;
  }
  // The tracer is this thread, which started the child; the pipes are
  // read meanwhile.
  std::thread collector([&] { collect(running.out, running.err, outcome); });
  traceToTheEnd(running.pid, outcome);
  collector.join();
  return outcome;
}

// Runs with stdin as given and stdout (unless given) and stderr captured.
Outcome runWithStdin(int in, int out = -2) { return finishCollecting(start(in, out)); }

Outcome runFromFile(const std::string& input) {
  const std::string path = temporaryFile(input);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  Outcome outcome = runWithStdin(fd);
  close(fd);
  unlink(path.c_str());
  return outcome;
}

// Feeds input through a pipe in pieces of `chunk` bytes, pausing between.
Outcome runThroughPipe(const std::string& input, std::size_t chunk = std::string::npos,
                       std::chrono::microseconds pause = {}, bool nonBlocking = false) {
  int inPipe[2];
  EXPECT_EQ(pipe2(inPipe, O_CLOEXEC), 0);
  if (nonBlocking) fcntl(inPipe[0], F_SETFL, fcntl(inPipe[0], F_GETFL) | O_NONBLOCK);
  std::thread feeder([&] {
    for (std::size_t at = 0; at < input.size(); at += chunk) {
      const std::size_t size = std::min(chunk, input.size() - at);
      for (std::size_t done = 0; done < size;) {
        const ssize_t put = write(inPipe[1], input.data() + at + done, size - done);
        if (put <= 0) break;
        done += static_cast<std::size_t>(put);
      }
      if (pause.count() != 0) std::this_thread::sleep_for(pause);
    }
    close(inPipe[1]);
  });
  Outcome outcome = runWithStdin(inPipe[0]);
  close(inPipe[0]);
  feeder.join();
  return outcome;
}

// Memory figures mean something only outside the sanitizers, whose shadow
// memory is no measure of the program's: the runs of the memory tests are
// traced there for the program's own peak.
#ifndef CARDCHECK_SANITIZED
constexpr bool kMeasuresMemory = true;
#else
constexpr bool kMeasuresMemory = false;
#endif

// The program's own peak resident memory under `kib`, where it means
// something and could be read.
void expectPeakBelow(const Outcome& outcome, long kib) {
  if (!kMeasuresMemory) return;
  if (outcome.maxRssKiB < 0) {
    GTEST_SKIP() << "the program's own peak memory cannot be read here (ptrace refused)";
  }
  EXPECT_LT(outcome.maxRssKiB, kib);
}

// Flat: under 8 MiB.
void expectFlatMemory(const Outcome& outcome) { expectPeakBelow(outcome, 8L * 1024); }

struct CliCase {
  const char* note;
  std::string input;
  std::string output;
};

std::vector<CliCase> cliCases() {
  return {
      {"empty input", "", ""},
      {"zero count", "0\n" + V + "\n", ""},
      {"negative count", "-3\n" + V + "\n", ""},
      {"blanks before the count", "\n \t 2\n" + V + "\n" + I + "\n", "Valid\nInvalid\n"},
      // A file's first read is one page: the count ending right at its end,
      // a card line across it, and a count beyond it.
      {"count line ends the first page", std::string(4094, ' ') + "1\n" + V + "\n", "Valid\n"},
      {"card line across the first page", std::string(4090, ' ') + "2\n" + V + "\n" + I + "\n",
       "Valid\nInvalid\n"},
      {"count after more than a page of blanks", std::string(5000, '\n') + "1\n" + V + "\n",
       "Valid\n"},
      {"plus sign", "+1\n" + V + "\n", "Valid\n"},
      {"count and card on one line", "1 " + V + "\n", "Valid\n"},
      {"more lines than the count", "1\n" + V + "\n" + I + "\n", "Valid\n"},
      {"only the second passes", "3\n" + I + "\n" + V + "\n" + I + "\n",
       "Invalid\nValid\nInvalid\n"},
      {"early end without a final LF", "3\n" + I + "\n" + V, "Invalid\nValid\nValid\n"},
      {"early end after an LF", "2\n" + V + "\n", "Valid\nInvalid\n"},
      {"CR LF batch", "2\r\n" + V + "\r\n" + I + "\r\n", "Valid\nInvalid\n"},
      {"short and long lines", "3\n4111\n\n" + V + std::string(100000, '9') + "\n",
       "Invalid\nInvalid\nValid\n"},
      {"arbitrary bytes",
       std::string("2\n\x80\xFF\0\xE9 1111 1111 1111\na111 1111 1111 1112\n", 42),
       "Invalid\nValid\n"},
  };
}

TEST_P(Cli, CasesFromFileAndThroughPipes) {
  for (const auto& c : cliCases()) {
    SCOPED_TRACE(c.note);
    ASSERT_EQ(reference::runBatch(c.input), c.output);
    for (const Outcome& outcome :
         {runFromFile(c.input), runThroughPipe(c.input), runThroughPipe(c.input, 3)}) {
      EXPECT_EQ(outcome.out, c.output);
      EXPECT_EQ(outcome.err, "");
      EXPECT_EQ(outcome.status, 0);
    }
  }
}

TEST_P(Cli, LargeMixedBatchMatchesReference) {
  std::string input = "20000\n";
  std::srand(5);
  for (int line = 0; line < 20001; ++line) {
    std::string card = line % 7 == 0 ? I : V;
    for (std::size_t offset : {0, 3, 11, 18})
      card[offset] = static_cast<char>('0' + std::rand() % 10);
    if (line % 13 == 0) card += " trailing";
    if (line % 101 == 0) card = card.substr(0, 10);
    input += card + (line % 17 == 0 ? "\r\n" : "\n");
  }
  const std::string expected = reference::runBatch(input);
  EXPECT_EQ(runFromFile(input).out, expected);
  EXPECT_EQ(runThroughPipe(input, 4093).out, expected);
}

// A program at the other end of two pipes gets each verdict before it sends
// the next card line.
TEST_P(Cli, AnswersEachLineBeforeTheNextIsSent) {
  int toProgram[2];
  int fromProgram[2];
  int errPipe[2];
  ASSERT_EQ(pipe2(toProgram, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(fromProgram, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
  const pid_t pid = spawn(toProgram[0], fromProgram[1], errPipe[1]);
  close(toProgram[0]);
  close(fromProgram[1]);
  close(errPipe[1]);

  const int lines = 2000;
  const std::string count = std::to_string(lines) + "\n";
  ASSERT_EQ(write(toProgram[1], count.data(), count.size()), static_cast<ssize_t>(count.size()));
  for (int line = 0; line < lines; ++line) {
    const std::string card = (line % 3 == 0 ? V : I) + "\n";
    ASSERT_EQ(write(toProgram[1], card.data(), card.size()), 20);
    const std::string expected = line % 3 == 0 ? "Valid\n" : "Invalid\n";
    std::string answer;
    while (answer.size() < expected.size()) {
      pollfd ready{fromProgram[0], POLLIN, 0};
      ASSERT_EQ(poll(&ready, 1, 10000), 1) << "no verdict for line " << line;
      char buffer[16];
      const ssize_t got = read(fromProgram[0], buffer, sizeof buffer);
      ASSERT_GT(got, 0);
      answer.append(buffer, static_cast<std::size_t>(got));
    }
    ASSERT_EQ(answer, expected) << "line " << line;
  }
  close(toProgram[1]);
  Outcome outcome;
  collect(fromProgram[0], errPipe[0], outcome);
  finish(pid, outcome);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.status, 0);
}

TEST_P(Cli, WriteFailureIsReportedWithStatusOne) {
  const std::string batch = "2\n" + V + "\n" + I + "\n";
  const std::string path = temporaryFile(batch);
  const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  Outcome outcome = runWithStdin(in, full);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "cardcheck: write error: No space left on device\n");
  close(full);

  // A closed standard output.
  lseek(in, 0, SEEK_SET);
  outcome = runWithStdin(in, -1);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "cardcheck: write error: Bad file descriptor\n");
  close(in);
  unlink(path.c_str());
}

TEST_P(Cli, BrokenPipeEndsQuietlyBySigpipe) {
  int outPipe[2];
  ASSERT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
  close(outPipe[0]);
  const std::string path = temporaryFile("1\n" + V + "\n");
  const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const Outcome outcome = runWithStdin(in, outPipe[1]);
  close(outPipe[1]);
  close(in);
  unlink(path.c_str());
  EXPECT_EQ(outcome.status, -SIGPIPE);
  EXPECT_EQ(outcome.err, "");
}

TEST_P(Cli, ReadFailureIsReportedAfterNothingIsDecided) {
  const int directory = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const Outcome outcome = runWithStdin(directory);
  close(directory);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "cardcheck: read error: Is a directory\n");
}

// Left just past the last byte used, so that the next reader of the same
// open file continues from there.
TEST_P(Cli, LeavesSeekableInputJustPastWhatItUsed) {
  const struct {
    std::string batch;
    std::string rest;
  } cases[] = {
      {"2\n" + V + "\n" + I + "\n", "the rest\n"},
      {"0\n", V + "\n"},
      {"1 " + V + "\n", "4111 1111 1111 1112\n"},
      {"1\r\n" + V + "\r\n", "\r\nmore\r\n"},
      {"2\n" + V + "\n" + I + "\n", std::string(3 << 20, 'x')},  // beyond one read block
  };
  for (const auto& c : cases) {
    const std::string path = temporaryFile(c.batch + c.rest);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const Outcome outcome = runWithStdin(fd);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(c.batch.size()));
    close(fd);
    unlink(path.c_str());
  }
  // As a shell user sees it.
  const std::string path = temporaryFile("1\n" + V + "\nafter\n");
  const std::string command = "{ " + binaryPath + "; cat; } < " + path + " 2>&1";
  FILE* shell = popen(command.c_str(), "r");
  std::string seen;
  char buffer[256];
  for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, shell)) != 0;)
    seen.append(buffer, got);
  EXPECT_EQ(pclose(shell), 0);
  EXPECT_EQ(seen, "Valid\nafter\n");
  unlink(path.c_str());
}

TEST_P(Cli, NonBlockingStdinFedSlowly) {
  std::string input = "40\n";
  for (int line = 0; line < 40; ++line) input += (line % 2 == 0 ? V : I) + "\n";
  const Outcome outcome = runThroughPipe(input, 7, std::chrono::microseconds(2000), true);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out, reference::runBatch(input));
}

TEST_P(Cli, NonBlockingStdoutReadSlowly) {
  const std::string input = "200000\n";  // ends early: 1.6 MB of verdicts in bulk
  const std::string path = temporaryFile(input);
  const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const Running running = start(in, -2, true);
  close(in);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the pipe fill
  const Outcome outcome = finishCollecting(running);
  unlink(path.c_str());
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out.size(), 200000U * 8);
  EXPECT_EQ(outcome.out.find_first_not_of("Invalid\n"), std::string::npos);
}

TEST_P(Cli, MemoryStaysFlatOnAHugeLine) {
  // One card line of 300 MB through a pipe: only its first 19 characters
  // are ever kept.
  traceChild = kMeasuresMemory;
  int inPipe[2];
  ASSERT_EQ(pipe2(inPipe, O_CLOEXEC), 0);
  std::thread feeder([&] {
    const std::string head = "1\n" + V;
    const std::string filler(1 << 20, '5');
    bool ok = write(inPipe[1], head.data(), head.size()) == static_cast<ssize_t>(head.size());
    for (int block = 0; ok && block < 300; ++block) {
      for (std::size_t done = 0; ok && done < filler.size();) {
        const ssize_t put = write(inPipe[1], filler.data() + done, filler.size() - done);
        ok = put > 0;
        done += static_cast<std::size_t>(std::max<ssize_t>(put, 0));
      }
    }
    ok = ok && write(inPipe[1], "\n", 1) == 1;
    close(inPipe[1]);
  });
  const Outcome outcome = runWithStdin(inPipe[0]);
  close(inPipe[0]);
  feeder.join();
  EXPECT_EQ(outcome.out, "Valid\n");
  EXPECT_EQ(outcome.status, 0);
  expectFlatMemory(outcome);
}

std::string uniformLines(std::size_t count) {
  std::string text = std::to_string(count) + "\n";
  for (std::size_t line = 0; line < count; ++line) {
    std::string card = V;
    card[16] = static_cast<char>('0' + line % 10);
    text += card + "\n";
  }
  return text;
}

// A file of uniformLines(count), written a piece at a time so that the
// test never holds it whole; unlinked, at offset 0. -1 when /tmp cannot
// hold it.
int uniformFile(int count) {
  constexpr int kPiece = 10'000;
  char path[] = "/tmp/cardcheck-test-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return -1;
  unlink(path);
  const std::string head = std::to_string(count) + "\n";
  bool written = write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size());
  const std::string piece = uniformLines(kPiece).substr(std::to_string(kPiece).size() + 1);
  for (int line = 0; written && line < count; line += kPiece) {
    const std::size_t lines = static_cast<std::size_t>(std::min(kPiece, count - line));
    const std::size_t bytes = lines * (V.size() + 1);
    written = write(fd, piece.data(), bytes) == static_cast<ssize_t>(bytes);
  }
  if (!written || lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads the verdicts of uniformFile(count) from fd to its end, comparing
// them as they come (line i passes when i % 10 is 1): true when there are
// exactly `count`, each right.
bool readUniformVerdicts(int fd, std::size_t count) {
  std::size_t lines = 0;
  std::size_t at = 0;  // in the verdict of line `lines`
  bool same = true;
  std::vector<char> buffer(1 << 16);
  for (ssize_t got; (got = read(fd, buffer.data(), buffer.size())) > 0;) {
    for (ssize_t i = 0; i < got; ++i) {
      const std::string_view verdict = lines % 10 == 1 ? "Valid\n" : "Invalid\n";
      same = same && lines < count && buffer[static_cast<std::size_t>(i)] == verdict[at];
      if (++at == verdict.size()) {
        ++lines;
        at = 0;
      }
    }
  }
  return same && lines == count && at == 0;
}

// A file large enough to be shared out among threads: on one CPU, on two
// and on all (the threads read at offsets; they map the file only where
// the plan says so), the same verdicts and offset, and memory flat
// however large the file (a few windows on one CPU; the chunks in flight
// with threads).
TEST_P(Cli, LargeFileOnAllCpusAndOnOne) {
  traceChild = kMeasuresMemory;
  std::string path = temporaryFile(uniformLines(3'000'000));  // 60 MB
  struct stat status = {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  std::size_t digests[3] = {};
  for (const int cpus : {1, 2, 0}) {
    SCOPED_TRACE(cpus == 0 ? "all CPUs" : std::to_string(cpus) + " CPUs");
    const bool one = cpus == 1;
    childCpus = cpus;
    const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    Outcome outcome = runWithStdin(in);
    EXPECT_EQ(lseek(in, 0, SEEK_CUR), status.st_size);
    close(in);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(std::count(outcome.out.begin(), outcome.out.end(), '\n'), 3'000'000);
    digests[cpus] = std::hash<std::string>{}(outcome.out);
    std::string().swap(outcome.out);
    expectPeakBelow(outcome, (one ? 8L : 64L) * 1024);
  }
  unlink(path.c_str());
  EXPECT_EQ(digests[0], digests[1]) << "threads and one CPU disagree";
  EXPECT_EQ(digests[2], digests[1]) << "threads reading at offsets and one CPU disagree";
}

// A line of 300 MB inside a batch large enough for threads: whoever
// decides its chunk looks through it for its LF, and gives back the pages
// it looked through as it goes. The line is a hole in a sparse file (its
// bytes read as NUL), so the file costs nothing to make.
TEST_P(Cli, MemoryStaysFlatOnAHugeLineAmongThreads) {
  constexpr int kHalf = 40000;
  std::string half;
  for (int line = 0; line < kHalf; ++line) half += V + "\n";
  const std::string path = temporaryFile(std::to_string(2 * kHalf + 1) + "\n" + half + V);
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(lseek(fd, off_t{300} << 20, SEEK_END), 0);
  ASSERT_EQ(write(fd, "\n", 1), 1);
  ASSERT_EQ(write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));
  std::string().swap(half);
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  childCpus = 0;
  traceChild = kMeasuresMemory;
  Outcome outcome = runWithStdin(fd);
  close(fd);
  unlink(path.c_str());
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out.size(), (2U * kHalf + 1) * 6);
  EXPECT_EQ(outcome.out.find_first_not_of("Valid\n"), std::string::npos);
  expectPeakBelow(outcome, 32L * 1024);
}

// A file cut mid-line, past every chunk the threads can have decided, while
// the program waits on a full output pipe: the input ends exactly at the
// new end, as on one thread. Where the program stands is known from the
// verdicts it can have written (the pipe's content) and the chunks in
// flight beyond.
TEST_P(Cli, FileCutAheadOfTheThreadsEndsExactlyThere) {
#if CARDCHECK_BACKEND_LINUX
  const cardcheck::ParallelPlan plan =
      cardcheck::parallelPlan(cardcheck::allowedCpus(), cardcheck::readContainerLimits("/"));
#else
  const cardcheck::ParallelPlan plan = cardcheck::parallelPlan(
      cardcheck::usableCpus(cardcheck::onlineCpus(), cardcheck::maskedCpus()), {});
#endif
  if (plan.threads == 0) GTEST_SKIP() << "the plan here has no threads (one CPU, or the limits)";
  // Room for the verdicts a full pipe holds, every chunk in flight and a
  // million lines more (some 90 MB with 8 workers).
  const std::size_t inFlight = std::max(plan.chunksInFlight, plan.threads) + 2;
  const std::size_t lines = 1'000'000 + inFlight * (plan.chunkBytes / 20);
  const std::string input = uniformLines(lines);
  const std::size_t head = input.find('\n') + 1;  // the count line
  const std::string path = temporaryFile(input);
  const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const Running running = start(in);
  // Wait until the pipe is (nearly) full and the program blocked writing to
  // it, as /proc/PID/syscall tells.
  int queued = 0;
  int capacity = 0;
  const std::string syscallPath = "/proc/" + std::to_string(running.pid) + "/syscall";
  const std::string writing = std::to_string(SYS_write) + " ";
  for (int tries = 0, blocked = 0; tries < 1000 && blocked < 3; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    capacity = fcntl(running.out, F_GETPIPE_SZ);
    ioctl(running.out, FIONREAD, &queued);
    std::FILE* file = std::fopen(syscallPath.c_str(), "r");
    char state[64] = {};
    if (file != nullptr) {
      if (std::fgets(state, sizeof state, file) == nullptr) state[0] = 0;
      std::fclose(file);
    }
    const std::string call = state;
    blocked = queued > capacity - 4096 && call.rfind(writing, 0) == 0 ? blocked + 1 : 0;
  }
  ASSERT_GT(queued, capacity - 4096) << "the program never blocked on its output";
  // Lines written at most: their verdicts fill the pipe and one block.
  const std::string verdicts = reference::runBatch(input);
  std::size_t written = 0;
  for (std::size_t bytes = 0; written < lines; ++written) {
    bytes += verdicts[bytes] == 'V' ? 6 : 8;
    if (bytes > static_cast<std::size_t>(queued) + cardcheck::kOutputBlock) break;
  }
  // Cut 15 characters into a line past the chunk being written and every
  // chunk in flight after it.
  const std::size_t cutLine = written + inFlight * (plan.chunkBytes / 20) + 100;
  const std::size_t cut = head + cutLine * 20 + 15;
  ASSERT_LT(cut, input.size()) << "the program is further on than expected";
  // Its 15 characters pass when read with the zeros a read racing the cut
  // may return after them (NUL at 15 to 18), as no byte past the end may.
  const std::string cutText = "4111 1111 1119 ";
  ASSERT_TRUE(reference::cardValid(cutText + std::string(4, '\0')));
  std::string changed = input;
  changed.replace(cut - 15, 15, cutText);
  const int writable = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_EQ(pwrite(writable, cutText.data(), 15, static_cast<off_t>(cut - 15)), 15);
  ASSERT_EQ(ftruncate(writable, static_cast<off_t>(cut)), 0);
  close(writable);
  const Outcome outcome = finishCollecting(running);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  const std::string expected = reference::runBatch(changed.substr(0, cut));
  EXPECT_EQ(outcome.out.size(), expected.size());
  EXPECT_TRUE(outcome.out == expected);  // megabytes: not printed on failure
  EXPECT_EQ(lseek(in, 0, SEEK_CUR), static_cast<off_t>(cut));
  close(in);
  unlink(path.c_str());
}

// A file on a failing disk (FUSE, reads past 3 MiB fail with EIO), read
// through read(2) on one thread and at offsets by the threads: the verdicts
// decided before the failure, then the read error.
TEST_P(Cli, ReadErrorUnderTheThreadsIsReported) {
  const std::string input = uniformLines(1'000'000);  // 20 MB
  testing_support::FailingFuse disk(input, std::uint64_t{3} << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no FUSE mount here (needs root and /dev/fuse)";
  const std::string expected = reference::runBatch(input);
  // On two CPUs and on all the threads read at offsets.
  for (const int cpus : {1, 2, 0}) {
    SCOPED_TRACE(cpus == 0 ? "all CPUs" : std::to_string(cpus) + " CPUs");
    childCpus = cpus;
    const int in = open(disk.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0) << std::strerror(errno);
    const Outcome outcome = runWithStdin(in);
    close(in);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "cardcheck: read error: Input/output error\n");
    EXPECT_EQ(expected.compare(0, outcome.out.size(), outcome.out), 0);
    EXPECT_TRUE(outcome.out.empty() || outcome.out.back() == '\n');
    // At least the lines of the first MiB, read whole before the failure.
    EXPECT_GE(std::count(outcome.out.begin(), outcome.out.end(), '\n'), (1 << 20) / 20 - 1);
  }
}

// procfs reports a size of 0 for files that hold data: another process's
// command line, here a batch.
TEST_P(Cli, ZeroSizeFileWithContentIsRead) {
  const std::string batch = "3\n" + V + "\n" + I + "\n" + V;
  const pid_t holder = fork();
  if (holder == 0) {
    execl("/bin/sleep", batch.c_str(), "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string path = "/proc/" + std::to_string(holder) + "/cmdline";
  std::string content;
  for (int tries = 0; tries < 500 && content.find("30") == std::string::npos; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::FILE* file = std::fopen(path.c_str(), "r");
    ASSERT_NE(file, nullptr);
    content.clear();
    for (int c; (c = std::fgetc(file)) != EOF;) content += static_cast<char>(c);
    std::fclose(file);
  }
  ASSERT_EQ(content, batch + '\0' + "30" + '\0');
  const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status = {};
  ASSERT_EQ(fstat(in, &status), 0);
  ASSERT_TRUE(S_ISREG(status.st_mode));
  ASSERT_EQ(status.st_size, 0);
  const Outcome outcome = runWithStdin(in);
  close(in);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "Valid\nInvalid\nValid\n");
  EXPECT_EQ(outcome.out, runThroughPipe(content).out);
}

// Standard input open for writing only is a read failure, also when the
// file is empty.
TEST_P(Cli, WriteOnlyStdinIsAReadError) {
  for (const std::string& content : {std::string(), "1\n" + V + "\n"}) {
    const std::string path = temporaryFile(content);
    const int in = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const Outcome outcome = runWithStdin(in);
    close(in);
    unlink(path.c_str());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "cardcheck: read error: Bad file descriptor\n");
  }
}

// Card lines at file offsets past 4 GiB, read by an i386 build (a 32-bit
// address space and size_t; off_t of 64 bits only by _FILE_OFFSET_BITS=64)
// and by the product binary. An offset cut to 32 bits would take other bytes
// for these lines and leave the shared offset elsewhere. The first card line
// is mostly a hole, which reads as NUL bytes and holds no LF, so the file
// takes a few blocks on disk. Reading the hole costs the kernel a zeroed
// page-cache page per page: the first run took 1.3 to 4.8 s here, the
// second, which finds them cached, 0.5 s.
TEST(LargeFile, CardLinesPastFourGiB) {
  // The second line past 4 GiB crosses a page boundary.
  const off_t pageBoundary = (off_t{1} << 32) + (off_t{1} << 20) + 4096;
  const off_t holeEnd = pageBoundary - 30;
  const std::string head = "3\n" + V;
  const std::string lines = "\n" + I + "\n" + V + "\n";
  const std::string rest = "rest\n";
  const std::string expected = "Valid\nInvalid\nValid\n";
  // Only a line's first 19 characters are read: a short hole gives the same.
  ASSERT_EQ(reference::runBatch(head + std::string(64, '\0') + lines + rest), expected);

  char path[] = "/tmp/cardcheck-test-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0) << std::strerror(errno);
  // Its blocks go with the last descriptor, also if the test dies halfway.
  unlink(path);
  ASSERT_EQ(write(file, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  const std::string tail = lines + rest;
  if (ftruncate(file, holeEnd) != 0 ||
      pwrite(file, tail.data(), tail.size(), holeEnd) != static_cast<ssize_t>(tail.size())) {
    const int error = errno;
    close(file);
    if (error == EFBIG || error == ENOSPC) {
      GTEST_SKIP() << "/tmp cannot hold a sparse file of 4 GiB: " << std::strerror(error);
    }
    FAIL() << std::strerror(error);
  }
  // A descriptor of its own, read-only, as a shell's `<` opens it.
  const int in = open(("/proc/self/fd/" + std::to_string(file)).c_str(), O_RDONLY | O_CLOEXEC);
  close(file);
  ASSERT_GE(in, 0) << std::strerror(errno);
  const off_t used = holeEnd + static_cast<off_t>(lines.size());

  const std::string product = productBinary();
  const std::string i386 = CARDCHECK_I386_BINARY;
  bool i386Ran = false;
  for (const auto& [name, binary] : {std::pair{"i386", i386}, std::pair{"product", product}}) {
    if (binary.empty()) continue;
    SCOPED_TRACE(name);
    binaryPath = binary;
    childCpus = 0;
    ASSERT_EQ(lseek(in, 0, SEEK_SET), 0);
    const Outcome outcome = runWithStdin(in);
    if (binary == i386 && outcome.status == 127 && outcome.out.empty()) {
      continue;  // not started: a kernel without i386 support
    }
    i386Ran = i386Ran || binary == i386;
    EXPECT_EQ(outcome.out, expected);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(lseek(in, 0, SEEK_CUR), used);
  }
  close(in);
  if (!i386Ran) {
    GTEST_SKIP() << (i386.empty() ? "no i386 build (needs an x86-64 host and i686-linux-gnu-g++)"
                                  : "this kernel does not run i386 binaries")
                 << "; the product binary was checked";
  }
}

#if CARDCHECK_BACKEND_LINUX

using cardcheck::ContainerLimits;

// The cgroup layout of a made-up container: /proc/<pid>/cgroup,
// /proc/<pid>/mountinfo and the tree bound over /sys/fs/cgroup.
struct Layout {
  const char* name;
  std::string cgroup;
  std::string mountinfo;
  std::vector<std::pair<std::string, std::string>> files;  // under /sys/fs/cgroup
  ContainerLimits limits;                                  // what they set
};

constexpr std::uint64_t kNoLimit = ContainerLimits::kNone;
const char* const kCgroup2Mount =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime - cgroup2 cgroup2 rw\n";

// Container runtimes' layouts, bound over the real files for the program
// alone: in a mount namespace of its own, with its pid kept through exec.
// It starts the threads the plan for its limits has.
TEST(Containers, ThreadsFollowTheLimitsWhereRuntimesPutThem) {
#ifdef CARDCHECK_SANITIZED
  GTEST_SKIP() << "the sanitizers start threads of their own, and LeakSanitizer refuses to run "
                  "traced";
#endif
  if (geteuid() != 0) GTEST_SKIP() << "binding files over /proc and /sys needs root";
  const unsigned cpus = cardcheck::allowedCpus();
  if (cpus < 2) GTEST_SKIP() << "one CPU: no plan has threads";
  {
    const pid_t probe = fork();
    if (probe == 0) _exit(unshare(CLONE_NEWNS) == 0 ? 0 : 1);
    int status = 0;
    waitpid(probe, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      GTEST_SKIP() << "no mount namespace may be made here (unshare(CLONE_NEWNS) refused)";
    }
  }
  const std::vector<Layout> layouts = {
      {"v2, a cgroup namespace, no limits", "0::/\n", kCgroup2Mount, {}, {}},
      {"v2, a cgroup namespace, one CPU",
       "0::/\n",
       kCgroup2Mount,
       {{"cpu.max", "100000 100000\n"}},
       {1, kNoLimit}},
      {"v2, a cgroup namespace, two CPUs",
       "0::/\n",
       kCgroup2Mount,
       {{"cpu.max", "200000 100000\n"}},
       {2, kNoLimit}},
      {"v2, a cgroup namespace, 16 MiB",
       "0::/\n",
       kCgroup2Mount,
       {{"memory.max", "16777216\n"}},
       {kNoLimit, 16 << 20}},
      {"v1, a cgroup namespace, one CPU",
       "4:memory:/\n3:cpu,cpuacct:/\n",
       "33 30 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
       "36 30 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
       {{"cpu,cpuacct/cpu.cfs_quota_us", "100000\n"},
        {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
        {"memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       {1, kNoLimit}},
      // Limits on a level above the mount point: v1's memory.stat shows the
      // memory limit; no file shows a CPU quota there, or a limit on a
      // level below a mount whose root is an ancestor ("/..").
      {"v1, a cgroup namespace, 16 MiB on a parent (memory.stat)",
       "4:memory:/\n3:cpu,cpuacct:/\n",
       "33 30 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
       "36 30 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
       {{"cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"memory/memory.limit_in_bytes", "9223372036854771712\n"},
        {"memory/memory.stat", "cache 0\nhierarchical_memory_limit 16777216\n"}},
       {kNoLimit, 16 << 20}},
      {"v1, a cgroup namespace, a CPU quota on a parent: not seen",
       "4:memory:/\n3:cpu,cpuacct:/\n",
       "33 30 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
       "36 30 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
       {{"cpu,cpuacct/cpu.cfs_quota_us", "-1\n"}},
       {kNoLimit, kNoLimit}},
      {"v2, a mount root of /.., one CPU on the level below: not seen",
       "0::/\n",
       "30 23 0:26 /.. /sys/fs/cgroup rw,relatime - cgroup2 cgroup2 rw\n",
       {{"cpu.max", "max 100000\n"}, {"container/cpu.max", "100000 100000\n"}},
       {kNoLimit, kNoLimit}},
      {"v2, the host's path below the mount point, two CPUs",
       "0::/system.slice/docker-abc.scope\n",
       kCgroup2Mount,
       {{"system.slice/docker-abc.scope/cpu.max", "200000 100000\n"}},
       {2, kNoLimit}},
  };
  // 20 MB, a file the plan shares out.
  constexpr int kCount = 1'000'000;
  const int in = uniformFile(kCount);
  struct stat status = {};
  ASSERT_EQ(fstat(in, &status), 0);
  const std::size_t chunkBytes = cardcheck::ParallelPlan{}.chunkBytes;
  const auto region = static_cast<std::size_t>(status.st_size) - std::to_string(kCount).size() - 1;
  const std::size_t chunks = (region + chunkBytes - 1) / chunkBytes;
  ASSERT_GE(in, 0);
  const std::string product = productBinary();
  // Exit statuses of a child that could not set itself up.
  constexpr int kNotBound = 126;
  constexpr int kNotTraced = 125;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    char directory[] = "/tmp/cardcheck-cgroup-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string root = directory;
    const std::string cgroupFile = root + "/cgroup";
    const std::string mountinfoFile = root + "/mountinfo";
    const std::string tree = root + "/tree";
    std::ofstream(cgroupFile) << layout.cgroup;
    std::ofstream(mountinfoFile) << layout.mountinfo;
    std::filesystem::create_directories(tree + "/cpu,cpuacct");
    std::filesystem::create_directories(tree + "/memory");
    for (const auto& [file, content] : layout.files) {
      const std::filesystem::path at = std::filesystem::path(tree) / file;
      std::filesystem::create_directories(at.parent_path());
      std::ofstream(at) << content;
    }
    ASSERT_EQ(lseek(in, 0, SEEK_SET), 0);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      const std::string proc = "/proc/" + std::to_string(getpid());
      const bool bound =
          unshare(CLONE_NEWNS) == 0 &&
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
          mount(cgroupFile.c_str(), (proc + "/cgroup").c_str(), nullptr, MS_BIND, nullptr) == 0 &&
          mount(mountinfoFile.c_str(), (proc + "/mountinfo").c_str(), nullptr, MS_BIND, nullptr) ==
              0 &&
          mount(tree.c_str(), "/sys/fs/cgroup", nullptr, MS_BIND, nullptr) == 0;
      if (!bound) _exit(kNotBound);
      dup2(in, 0);
      dup2(out[1], 1);
      if (ptrace(PTRACE_TRACEME, 0, 0, 0) != 0) _exit(kNotTraced);
      execl(product.c_str(), "cardcheck", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    bool same = false;
    std::thread reader([&] { same = readUniformVerdicts(out[0], kCount); });
    Outcome traced;
    traceToTheEnd(pid, traced);
    reader.join();
    close(out[0]);
    std::filesystem::remove_all(root);
    if (traced.status == kNotBound) {
      GTEST_SKIP() << "files cannot be bound over /proc/<pid> and /sys/fs/cgroup here";
    }
    if (traced.status == kNotTraced) GTEST_SKIP() << "this system refuses ptrace(PTRACE_TRACEME)";
    EXPECT_EQ(traced.status, 0);
    EXPECT_TRUE(same) << "the verdicts differ";
    // The plan's workers, as many as the file's chunks take (workersFor).
    const cardcheck::ParallelPlan plan = cardcheck::parallelPlan(cpus, layout.limits);
    EXPECT_EQ(traced.threads, static_cast<int>(cardcheck::workersFor(plan, chunks)));
  }
  close(in);
}

#endif

// The program's threads as it runs them, under the limits a user may set:
// the runs are traced, for the threads started.
class Limits : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef CARDCHECK_SANITIZED
    GTEST_SKIP() << "the sanitizers' runtimes need more stack and address space than these limits";
#endif
    binaryPath = productBinary();
    traceChild = true;
  }
  void TearDown() override {
    childCpus = 0;
    childStackBytes = 0;
    childAddressSpaceBytes = 0;
    traceChild = false;
  }

  // Runs the program on `in` from its start: whether it ended with status
  // 0 and exactly the verdicts of uniformFile(count); the threads it
  // started.
  static bool runsExactly(int in, std::size_t count, int& threads) {
    if (lseek(in, 0, SEEK_SET) != 0) return false;
    const Running running = start(in);
    bool same = false;
    Outcome outcome;
    std::thread reader([&] {
      same = readUniformVerdicts(running.out, count);
      close(running.out);
      collect(-1, running.err, outcome);
    });
    const bool traced = traceToTheEnd(running.pid, outcome);
    reader.join();
    threads = traced ? outcome.threads : -1;
    return same && outcome.status == 0 && outcome.err.empty();
  }
};

// With the stack ulimit -s 20 allows, the main thread's and each worker's,
// forty runs on four CPUs and forty on eight, all exact.
TEST_F(Limits, SmallStackRunsWithThreads) {
  constexpr int kCount = 1'000'000;  // 20 MB: the plan shares it out
  const int in = uniformFile(kCount);
  ASSERT_GE(in, 0);
  childStackBytes = 20 << 10;
  for (const int cpus : {4, 8}) {
    childCpus = cpus;
    for (int run = 0; run < 40; ++run) {
      int threads = 0;
      ASSERT_TRUE(runsExactly(in, kCount, threads)) << cpus << " CPUs, run " << run;
      if (threads < 0) GTEST_SKIP() << "this system refuses ptrace(PTRACE_TRACEME)";
      if (availableCpus() >= 2) {
        EXPECT_GE(threads, 2) << cpus << " CPUs, run " << run;
      }
    }
  }
  close(in);
}

// A 1 GB batch under a 400 MB address-space limit on ten CPUs: nothing of
// the file is mapped, so the workers read it at offsets within the limit:
// exact output, threads started.
TEST_F(Limits, AddressSpaceFarBelowTheFileKeepsTheThreads) {
  if (availableCpus() < 2) GTEST_SKIP() << "one CPU: no plan has threads";
  constexpr int kCount = 50'000'000;  // 1 GB
  const int in = uniformFile(kCount);
  if (in < 0) GTEST_SKIP() << "/tmp cannot hold a 1 GB batch";
  childCpus = std::min(10, availableCpus());
  childAddressSpaceBytes = rlim_t{400} << 20;
  int threads = 0;
  EXPECT_TRUE(runsExactly(in, kCount, threads));
  close(in);
  if (threads < 0) GTEST_SKIP() << "this system refuses ptrace(PTRACE_TRACEME)";
  EXPECT_GE(threads, 2);
}

std::string stressBatch() {
  std::string input = "3000\n";
  std::srand(9);
  for (int line = 0; line < 3000; ++line) {
    std::string card = V;
    for (std::size_t offset : {0, 2, 8, 13, 17}) {
      card[offset] = static_cast<char>('0' + std::rand() % 10);
    }
    if (line % 5 == 0) card += std::string(static_cast<std::size_t>(std::rand() % 50), 'q');
    if (line % 23 == 0) card.resize(static_cast<std::size_t>(std::rand() % 19));
    input += card + (line % 11 == 0 ? "\r\n" : "\n");
  }
  return input;
}

// The same batch in random pieces from 1 byte up, with pauses now and then,
// gives byte for byte what the file gives.
TEST_P(Stress, RandomChunksThroughAPipeMatchTheFileRun) {
  const std::string input = stressBatch();
  const Outcome fromFile = runFromFile(input);
  ASSERT_EQ(fromFile.out, reference::runBatch(input));
  int inPipe[2];
  ASSERT_EQ(pipe2(inPipe, O_CLOEXEC), 0);
  std::thread feeder([&] {
    std::mt19937 random(17);
    for (std::size_t at = 0; at < input.size();) {
      const std::size_t size = std::min<std::size_t>(1 + random() % 300, input.size() - at);
      if (write(inPipe[1], input.data() + at, size) != static_cast<ssize_t>(size)) break;
      at += size;
      if (random() % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    close(inPipe[1]);
  });
  const Outcome piped = runWithStdin(inPipe[0]);
  close(inPipe[0]);
  feeder.join();
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, fromFile.out);
}

// Output into a pipe that is read slowly, a few bytes at a time, arrives
// whole and in order.
TEST_P(Stress, SlowReaderGetsEverythingInOrder) {
  const std::string input = stressBatch();
  const std::string path = temporaryFile(input);
  const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  Running running = start(in);
  close(in);
  std::string received;
  std::mt19937 random(23);
  char buffer[16];
  for (ssize_t got; (got = read(running.out, buffer, 1 + random() % sizeof buffer)) > 0;) {
    received.append(buffer, static_cast<std::size_t>(got));
    if (random() % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  close(running.out);
  running.out = -1;
  const Outcome outcome = finishCollecting(running);
  unlink(path.c_str());
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(received, reference::runBatch(input));
}

using testing_support::binaryName;

INSTANTIATE_TEST_SUITE_P(Binaries, Cli, ::testing::ValuesIn(binaries()), binaryName);
INSTANTIATE_TEST_SUITE_P(Binaries, Stress, ::testing::ValuesIn(binaries()), binaryName);

}  // namespace
