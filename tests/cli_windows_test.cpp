// The built .exe files through real handles, started with CreateProcess as
// a Windows shell starts them: files, pipes fed whole and in pieces, a
// co-process over two pipes, failed writes (a full device, no standard
// output, a pipe whose reader is gone: no SIGPIPE here, a write error),
// failed reads, and the offset left in a shared file. Every test runs the
// product and one binary per implementation. Runs under wine64 in CI.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "binaries.hpp"
#include "implementations.hpp"
#include "reference.hpp"
#include "win32_handles.hpp"

namespace {

using testing_support::binaries;
using testing_support::Binary;
using testing_support::binaryName;
using testing_support::Pipe;
using testing_support::TemporaryFile;

std::string binaryPath;

class WindowsCli : public ::testing::TestWithParam<Binary> {
 protected:
  void SetUp() override {
    binaryPath = GetParam().path;
    for (const auto& implementation : cardcheck::kImplementations) {
      if (GetParam().name == implementation.name) {
        CARDCHECK_SKIP_UNLESS_SUPPORTED(implementation);
      }
    }
  }
};

const std::string V = "4111 1111 1111 1111";  // passes
const std::string I = "4111 1111 1111 1112";  // fails

struct Outcome {
  std::string out;
  std::string err;
  DWORD status = 0xFFFFFFFF;
};

// An inheritable copy of handle (null stays null) for the child alone:
// every other handle of the test is not inheritable, so that the child
// holds no pipe end the test waits to see closed.
HANDLE forChild(HANDLE handle) {
  if (handle == nullptr) return nullptr;
  HANDLE copy = nullptr;
  EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                              DUPLICATE_SAME_ACCESS));
  return copy;
}

// Starts the binary under test with these standard handles (null: none).
HANDLE spawn(HANDLE in, HANDLE out, HANDLE err) {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = forChild(in);
  startup.hStdOutput = forChild(out);
  startup.hStdError = forChild(err);
  std::string command = "\"" + binaryPath + "\" --ignored-argument";
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &process);
  EXPECT_TRUE(started) << "CreateProcess failed: " << GetLastError() << " for " << binaryPath;
  for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
    if (handle != nullptr) CloseHandle(handle);
  }
  if (started == FALSE) return nullptr;
  CloseHandle(process.hThread);
  return process.hProcess;
}

DWORD finish(HANDLE process) {
  DWORD status = 0xFFFFFFFF;
  if (process == nullptr) return status;
  WaitForSingleObject(process, INFINITE);
  GetExitCodeProcess(process, &status);
  CloseHandle(process);
  return status;
}

// Reads what a pipe holds until its writers are gone.
std::string drain(HANDLE handle) {
  std::string text;
  char buffer[65536];
  for (DWORD got = 0;
       ReadFile(handle, buffer, sizeof buffer, &got, nullptr) != FALSE && got != 0;) {
    text.append(buffer, got);
  }
  return text;
}

// Runs with standard input `in`; standard output (unless given) and
// standard error are pipes the test reads.
Outcome run(HANDLE in, HANDLE out = INVALID_HANDLE_VALUE) {
  Pipe outPipe;
  Pipe errPipe;
  const bool ownOut = out == INVALID_HANDLE_VALUE;
  const HANDLE process = spawn(in, ownOut ? outPipe.write : out, errPipe.write);
  outPipe.closeWrite();
  errPipe.closeWrite();
  Outcome outcome;
  std::thread errors([&] { outcome.err = drain(errPipe.read); });
  if (ownOut) outcome.out = drain(outPipe.read);
  errors.join();
  outcome.status = finish(process);
  return outcome;
}

Outcome runFromFile(const std::string& input) {
  TemporaryFile file(input);
  return run(file.handle);
}

// Feeds input through a pipe in pieces of `piece` bytes.
Outcome runThroughPipe(const std::string& input, std::size_t piece = std::string::npos) {
  Pipe inPipe;
  std::thread feeder([&] {
    for (std::size_t at = 0; at < input.size();) {
      const std::size_t size = std::min(piece, input.size() - at);
      DWORD put = 0;
      if (WriteFile(inPipe.write, input.data() + at, static_cast<DWORD>(size), &put, nullptr) ==
          FALSE) {
        break;
      }
      at += put;
    }
    inPipe.closeWrite();
  });
  Outcome outcome = run(inPipe.read);
  feeder.join();
  return outcome;
}

struct CliCase {
  const char* note;
  std::string input;
};

// Verdicts come from the reference model.
std::vector<CliCase> cliCases() {
  return {
      {"empty input", ""},
      {"zero count", "0\n" + V + "\n"},
      {"blanks before the count", "\n \t 2\n" + V + "\n" + I + "\n"},
      {"count line ends the first page", std::string(4094, ' ') + "1\n" + V + "\n"},
      {"more lines than the count", "1\n" + V + "\n" + I + "\n"},
      {"early end without a final LF", "3\n" + I + "\n" + V},
      {"CR LF batch", "2\r\n" + V + "\r\n" + I + "\r\n"},
      {"lone CR is the consumed character", "1\r" + V + "\n"},
      {"Ctrl-Z ends nothing", "3\n\x1a\n" + V + "\x1a\n" + I + "\n\x1a"},
      {"short and long lines", "3\n4111\n\n" + V + std::string(100000, '9') + "\n"},
      {"arbitrary bytes",
       std::string("2\n\x80\xFF\0\xE9 1111 1111 1111\na111 1111 1111 1112\n", 42)},
  };
}

TEST_P(WindowsCli, CasesFromFileAndThroughPipes) {
  for (const auto& c : cliCases()) {
    SCOPED_TRACE(c.note);
    const std::string expected = reference::runBatch(c.input);
    for (const Outcome& outcome :
         {runFromFile(c.input), runThroughPipe(c.input), runThroughPipe(c.input, 3)}) {
      EXPECT_EQ(outcome.out, expected);
      EXPECT_EQ(outcome.err, "");
      EXPECT_EQ(outcome.status, 0U);
    }
  }
}

TEST_P(WindowsCli, LargeMixedBatchMatchesReference) {
  std::string input = "20000\n";
  std::mt19937 random(5);
  for (int line = 0; line < 20001; ++line) {
    std::string card = line % 7 == 0 ? I : V;
    for (std::size_t offset : {0, 3, 11, 18}) card[offset] = static_cast<char>('0' + random() % 10);
    if (line % 13 == 0) card += " trailing";
    if (line % 101 == 0) card = card.substr(0, 10);
    input += card + (line % 17 == 0 ? "\r\n" : "\n");
  }
  const std::string expected = reference::runBatch(input);
  EXPECT_EQ(runFromFile(input).out, expected);
  EXPECT_EQ(runThroughPipe(input, 4093).out, expected);
}

// A program at the other end of two pipes gets each verdict before it
// sends the next card line.
TEST_P(WindowsCli, AnswersEachLineBeforeTheNextIsSent) {
  Pipe toProgram;
  Pipe fromProgram;
  Pipe errPipe;
  const HANDLE process = spawn(toProgram.read, fromProgram.write, errPipe.write);
  toProgram.closeRead();
  fromProgram.closeWrite();
  errPipe.closeWrite();
  const int lines = 2000;
  const std::string count = std::to_string(lines) + "\n";
  DWORD put = 0;
  ASSERT_TRUE(
      WriteFile(toProgram.write, count.data(), static_cast<DWORD>(count.size()), &put, nullptr));
  for (int line = 0; line < lines; ++line) {
    const std::string card = (line % 3 == 0 ? V : I) + "\n";
    ASSERT_TRUE(WriteFile(toProgram.write, card.data(), 20, &put, nullptr));
    const std::string expected = line % 3 == 0 ? "Valid\n" : "Invalid\n";
    std::string answer;
    while (answer.size() < expected.size()) {
      char buffer[16];
      DWORD got = 0;
      ASSERT_TRUE(ReadFile(fromProgram.read, buffer, sizeof buffer, &got, nullptr) && got != 0)
          << "no verdict for line " << line;
      answer.append(buffer, got);
    }
    ASSERT_EQ(answer, expected) << "line " << line;
  }
  toProgram.closeWrite();
  EXPECT_EQ(drain(fromProgram.read), "");
  EXPECT_EQ(drain(errPipe.read), "");
  EXPECT_EQ(finish(process), 0U);
}

// No SIGPIPE on Windows: a pipe whose reader is gone is a write error.
TEST_P(WindowsCli, ClosedPipeIsAWriteErrorWithStatusOne) {
  TemporaryFile input("2\n" + V + "\n" + I + "\n");
  Pipe outPipe;
  outPipe.closeRead();
  const Outcome outcome = run(input.handle, outPipe.write);
  EXPECT_EQ(outcome.status, 1U);
  EXPECT_EQ(outcome.err, "cardcheck: write error: Broken pipe\n");
}

TEST_P(WindowsCli, WriteFailureIsReportedWithStatusOne) {
  TemporaryFile input("2\n" + V + "\n" + I + "\n");
  // No standard output at all.
  Outcome outcome = run(input.handle, nullptr);
  EXPECT_EQ(outcome.status, 1U);
  EXPECT_EQ(outcome.err, "cardcheck: write error: Bad file descriptor\n");
  // A full device. Windows has none; Wine reaches Linux's /dev/full
  // through its Z: drive.
  const HANDLE full =
      CreateFileA("Z:\\dev\\full", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, 0, nullptr);
  if (full == INVALID_HANDLE_VALUE) {
    GTEST_SKIP() << "no full device here (Wine reaches /dev/full as Z:\\dev\\full); "
                    "no standard output was checked";
  }
  input.seek(0);
  outcome = run(input.handle, full);
  CloseHandle(full);
  EXPECT_EQ(outcome.status, 1U);
  EXPECT_EQ(outcome.err, "cardcheck: write error: No space left on device\n");
}

// Standard input open for writing only is a read failure, also when the
// file is empty, as on Linux.
TEST_P(WindowsCli, WriteOnlyStdinIsAReadError) {
  for (const std::string& content : {std::string(), "1\n" + V + "\n"}) {
    TemporaryFile file(content);
    HANDLE writeOnly = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), file.handle, GetCurrentProcess(), &writeOnly,
                                GENERIC_WRITE, FALSE, 0));
    const Outcome outcome = run(writeOnly);
    CloseHandle(writeOnly);
    EXPECT_EQ(outcome.status, 1U);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "cardcheck: read error: Bad file descriptor\n");
  }
}

// Left just past the last byte used, so that the next reader of the same
// open file continues from there.
TEST_P(WindowsCli, LeavesSeekableInputJustPastWhatItUsed) {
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
    TemporaryFile file(c.batch + c.rest);
    const Outcome outcome = run(file.handle);
    EXPECT_EQ(outcome.status, 0U);
    EXPECT_EQ(outcome.out, reference::runBatch(c.batch));
    EXPECT_EQ(file.offset(), static_cast<LONGLONG>(c.batch.size()));
  }
}

// A file large enough for the threads (more than 16 MiB and 65536 lines
// left after the count), whose count ends before its last line: the
// verdicts of the one thread, and the file left just past the last line
// used, with the threads reading it through handles of their own.
TEST_P(WindowsCli, LargeFileOnAllCpusLeavesTheOffset) {
  std::mt19937 random(7);
  std::string batch = "900000\n";
  for (int line = 0; line < 900000; ++line) {
    std::string card = V;
    for (std::size_t offset : {0, 6, 12, 18}) card[offset] = static_cast<char>('0' + random() % 10);
    batch += card + (line % 5 == 0 ? "\r\n" : "\n");
  }
  const std::string rest = std::string(3 << 20, 'x') + "\n";
  TemporaryFile file(batch + rest);
  const Outcome outcome = run(file.handle);
  EXPECT_EQ(outcome.status, 0U);
  EXPECT_TRUE(outcome.out == reference::runBatch(batch)) << outcome.out.size() << " bytes";
  EXPECT_EQ(file.offset(), static_cast<LONGLONG>(batch.size()));
}

INSTANTIATE_TEST_SUITE_P(Binaries, WindowsCli, ::testing::ValuesIn(binaries()), binaryName);

}  // namespace
