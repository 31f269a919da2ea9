// The batch driver in-process, through the system-call seam: tiny buffers so
// that lines cross block boundaries, every implementation, the reference model as
// the oracle, and injected faults.
#include "batch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "implementations.hpp"
#include "random_lines.hpp"
#include "reference.hpp"
#include "string_sys.hpp"

namespace {

using testing_support::StringSys;

const std::string V = "4111 1111 1111 1111";  // passes
const std::string I = "4111 1111 1111 1112";  // fails
// 18 characters that pass with a CR (-35) as the 19th: a CR kept by mistake
// shows.
const std::string P18 = "4111 1111 1111 171";

struct DriverRun {
  std::string output;
  std::size_t position;  // input offset left behind
  cardcheck::IoFailure failure;
  int writes;
};

DriverRun runDriver(std::string_view input, std::size_t inSize, std::size_t outSize,
                    const cardcheck::Implementation& implementation,
                    std::size_t readChunk = std::size_t(-1)) {
  StringSys sys;
  sys.input = input;
  sys.readChunk = readChunk;
  std::vector<char> in(inSize), out(outSize);
  const auto failure = cardcheck::runBatch(sys, 0, 1, in, out, implementation);
  return {sys.output, sys.position, failure, sys.writes};
}

// Buffer sizes around the line and block lengths, and a roomy one.
const std::vector<std::size_t> kInputSizes = {1, 2, 3, 19, 20, 21, 159, 160, 161, 4096};
const std::vector<std::size_t> kOutputSizes = {cardcheck::kMinOutputBuffer, 100, 65536};

struct DriverCase {
  const char* note;
  std::string input;
  std::string output;
  std::size_t leftAt;  // where the input offset is left
};

std::string lines(std::initializer_list<std::string> items, const char* end = "\n") {
  std::string text;
  for (const auto& item : items) text += item + end;
  return text;
}

std::vector<DriverCase> driverCases() {
  const std::string rest = "rest of the file\n";
  return {
      {"empty input", "", "", 0},
      {"zero count", "0\n" + V + "\n", "", 2},
      {"negative count", "-3\n" + V + "\n", "", 3},
      {"no number", "x\n" + V + "\n", "", 1},
      {"sign without digits", "+\n" + V + "\n", "", 2},
      {"blank lines and blanks before the count", " \n\t\n  2\n" + V + "\n" + I + "\n",
       "Valid\nInvalid\n", 8 + 40},
      {"plus sign", "+2\n" + V + "\n" + I + "\n", "Valid\nInvalid\n", 43},
      {"leading zeros", "002\n" + V + "\n" + I + "\n", "Valid\nInvalid\n", 44},
      {"count and card on one line", "1 " + V + "\n", "Valid\n", 22},
      {"count ended by a letter", "1x" + V + "\n", "Valid\n", 22},
      {"more lines than the count", "2\n" + lines({V, I, V}) + rest, "Valid\nInvalid\n", 42},
      {"only the second passes", "3\n" + lines({I, V, I}), "Invalid\nValid\nInvalid\n", 62},
      {"early end without a final LF", "3\n" + I + "\n" + V, "Invalid\nValid\nValid\n", 41},
      {"early end after an LF", "3\n" + V + "\n", "Valid\nInvalid\nInvalid\n", 22},
      {"count alone", "3", "Invalid\nInvalid\nInvalid\n", 1},
      {"count and its LF alone", "2\n", "Invalid\nInvalid\n", 2},
      {"CR LF everywhere", "2\r\n" + lines({V, I}, "\r\n") + rest, "Valid\nInvalid\n", 45},
      {"CR LF on the count line only", "1\r\n" + V + "\n", "Valid\n", 23},
      {"CR before LF shortens a line", "1\n" + P18 + "\r\n", "Invalid\n", 22},
      {"lone CR is the consumed character", "1\r" + V + "\n", "Valid\n", 22},
      {"CR CR LF keeps one CR", "1\n" + P18 + "\r\r\n", "Valid\n", 23},
      {"final CR without LF is a character", "2\n" + P18 + "\r", "Valid\nValid\n", 21},
      {"short lines", "3\n\n4111\n" + V.substr(0, 18) + "\n", "Invalid\nInvalid\nInvalid\n", 27},
      {"long line", "1\n" + V + std::string(5000, '7') + "\n" + rest, "Valid\n", 5022},
      {"an LF where a separator goes ends the line", "1\n4111\n1111\n1111\n1111\n", "Invalid\n", 7},
      {"NUL and high bytes",
       "2\n" + std::string("\0\xE9\x80\xFF", 4) + V + "\n" + "a111 1111 1111 1112\n",
       "Invalid\nValid\n", 46},
      {"count past 32 bits, negative", "-99999999999\n" + V + "\n", "", 13},
  };
}

TEST(BatchDriver, CasesAtEveryBufferSizeAndImplementation) {
  for (const auto& implementation : testing_support::supportedImplementations()) {
    for (const auto& c : driverCases()) {
      for (std::size_t inSize : kInputSizes) {
        for (std::size_t outSize : kOutputSizes) {
          SCOPED_TRACE(::testing::Message() << c.note << ", implementation " << implementation.name
                                            << ", in " << inSize << ", out " << outSize);
          const DriverRun run = runDriver(c.input, inSize, outSize, implementation);
          ASSERT_FALSE(run.failure);
          ASSERT_EQ(run.output, c.output);
          ASSERT_EQ(run.position, c.leftAt);
          ASSERT_EQ(reference::runBatch(c.input), c.output);
        }
      }
    }
  }
}

TEST(BatchDriver, CountSaturatesTo32Bits) {
  // Counts only: 2^31 - 1 verdicts are 17 GB of output.
  StringSys sys;
  sys.keepOutput = false;
  sys.input = "99999999999999999999\n";
  std::vector<char> in(4096), out(1 << 20);
  ASSERT_FALSE(cardcheck::runBatch(sys, 0, 1, in, out));
  EXPECT_EQ(sys.written, std::uint64_t{2147483647} * 8);
}

// A batch of uniform lines cut by the end of input at every offset, so that
// each implementation meets blocks that stop short.
TEST(BatchDriver, UniformBatchCutAtEveryOffset) {
  std::mt19937 random(3);
  std::string body;
  for (int line = 0; line < 24; ++line) {
    std::string card = (random() % 2) != 0 ? V : I;
    for (std::size_t offset : {1, 6, 12, 16}) card[offset] = static_cast<char>('0' + random() % 10);
    body += card + "\n";
  }
  const std::string full = "24\n" + body;
  for (const auto& implementation : testing_support::supportedImplementations()) {
    for (std::size_t cut = 0; cut <= full.size(); ++cut) {
      const std::string input = full.substr(0, cut);
      const DriverRun run = runDriver(input, 4096, 4096, implementation);
      ASSERT_EQ(run.output, reference::runBatch(input))
          << implementation.name << ", cut at " << cut;
    }
  }
}

// A regular file cut while the one thread reads it, by the read that
// reaches the cut, which still comes back whole: zeros from the cut to the
// end of its page, then the bytes the file held before. Cut at every
// offset: the verdicts and the offset left are the one thread's on the
// file as it stood up to the cut, or up to a line end past it.
TEST(BatchDriver, ReadRacingACutGivesNoVerdictOfItsZeros) {
  std::mt19937 random(4);
  const std::string full = testing_support::fileBatch(random, 40, 60);
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    StringSys sys;
    sys.input = full;
    sys.regularFile = true;
    sys.cutDuringReadAt = cut;
    sys.cutPageBytes = 32;
    std::vector<char> in(100), out(4096);
    ASSERT_FALSE(cardcheck::runBatch(sys, 0, 1, in, out));
    bool matched = false;
    for (std::size_t end = cut; !matched; end = full.find('\n', end) + 1) {
      const std::string_view file = std::string_view(full).substr(0, end);
      const DriverRun expected = runDriver(file, 100, 4096, cardcheck::bestImplementation());
      matched = sys.output == expected.output && sys.position == expected.position;
      if (full.find('\n', end) == std::string::npos) break;
    }
    ASSERT_TRUE(matched) << "cut at " << cut << ": " << sys.output.size()
                         << " bytes of verdicts, offset " << sys.position;
  }
}

// A regular file's size is only a hint: procfs and some network file
// systems report 0 for files that hold data, and a file may have grown past
// the size seen when it is first read. Every byte it holds is read.
TEST(BatchDriver, SizeOfARegularFileIsOnlyAHint) {
  std::mt19937 random(52);
  for (int round = 0; round < 20; ++round) {
    const std::string input = testing_support::fileBatch(random, 300);
    const std::size_t reported[] = {0, 100, input.size() / 2};
    for (const std::size_t size : reported) {
      StringSys sys;
      sys.input = input;
      sys.regularFile = true;
      sys.reportedSize = size;
      sys.readChunk = 1 + random() % 700;
      std::vector<char> in(4096), out(4096);
      ASSERT_FALSE(cardcheck::runBatch(sys, 0, 1, in, out));
      ASSERT_EQ(sys.output, reference::runBatch(input)) << "size reported " << size;
      ASSERT_EQ(sys.position,
                runDriver(input, 4096, 4096, cardcheck::bestImplementation()).position);
    }
  }
}

// An empty regular file open for writing only: its size says there is
// nothing, but only read(2) can tell the end from a failure.
TEST(BatchDriver, EmptyFileThatCannotBeReadIsAReadError) {
  struct WriteOnlyEmptyFileSys : StringSys {
    int fstat(int, struct stat* status) {
      *status = {};
      status->st_mode = S_IFREG;
      return 0;
    }
    ssize_t read(int, void*, std::size_t) {
      errno = EBADF;
      return -1;
    }
  };
  WriteOnlyEmptyFileSys sys;
  std::vector<char> in(64), out(4096);
  const cardcheck::IoFailure failure = cardcheck::runBatch(sys, 0, 1, in, out);
  EXPECT_EQ(sys.output, "");
  EXPECT_STREQ(failure.operation, "read");
  EXPECT_EQ(failure.error, EBADF);
}

// Random batches of every kind of line against the reference model.
std::string randomBatch(std::mt19937& random, int maxLines = 40) {
  const std::vector<std::string> counts = {"0",  "1",  "2",     "5", "9", "17", "-1",
                                           "+3", " 4", "\n\n6", "x", "",  "30", "007"};
  const std::vector<std::string> afterCount = {"\n", "\r\n", " ", "", "\r", "x"};
  std::string batch = counts[random() % counts.size()] + afterCount[random() % afterCount.size()];
  const int lineCount = static_cast<int>(random() % static_cast<unsigned>(maxLines));
  for (int line = 0; line < lineCount; ++line) {
    std::string card;
    switch (random() % 6) {
      case 0:  // arbitrary bytes
        for (auto i = random() % 30; i != 0; --i) card += static_cast<char>(random());
        break;
      case 1:  // short
        card = V.substr(0, random() % 19);
        break;
      default:  // a card, sometimes with trailing text
        card = testing_support::randomCard(random, "- x");
        if (random() % 3 == 0) card += std::string(random() % 40, 'z');
    }
    batch += card;
    if (line + 1 < lineCount || random() % 2 == 0) batch += random() % 4 == 0 ? "\r\n" : "\n";
  }
  return batch;
}

TEST(BatchDriver, RandomBatchesAgreeWithReference) {
  std::mt19937 random(42);
  for (int round = 0; round < 3000; ++round) {
    const std::string input = randomBatch(random);
    const auto& implementations = testing_support::supportedImplementations();
    const auto& implementation = implementations[random() % implementations.size()];
    const std::size_t inSize = 1 + random() % 300;
    const DriverRun run = runDriver(input, inSize, cardcheck::kMinOutputBuffer + random() % 100,
                                    implementation, 1 + random() % 400);
    ASSERT_FALSE(run.failure);
    ASSERT_EQ(run.output, reference::runBatch(input))
        << implementation.name << ", in " << inSize << ", input "
        << ::testing::PrintToString(input);
  }
}

TEST(BatchDriver, LargeRandomBatchesAgreeWithReference) {
  // Blocks large enough for whole groups of lines of every length.
  std::mt19937 random(43);
  for (int round = 0; round < 300; ++round) {
    std::string input = "500\n" + randomBatch(random, 600);
    for (const auto& implementation : testing_support::supportedImplementations()) {
      const DriverRun run = runDriver(input, 4096, 4096, implementation);
      ASSERT_EQ(run.output, reference::runBatch(input))
          << implementation.name << ", input " << ::testing::PrintToString(input);
    }
  }
}

// Bytes read ahead are handed back by a seek. Where the input cannot seek
// (a pipe) they are simply gone; where it can and the seek fails, the next
// reader would start at the wrong byte: a failure, after the verdicts.
TEST(BatchDriver, FailedSeekOnSeekableInputIsReported) {
  const std::string input = "2\n" + V + "\n" + I + "\nafter\n";
  for (const bool seekable : {true, false}) {
    StringSys sys;
    sys.input = input;
    sys.seekable = seekable;
    sys.seekError = EIO;
    std::vector<char> in(4096), out(4096);
    const cardcheck::IoFailure failure = cardcheck::runBatch(sys, 0, 1, in, out);
    EXPECT_EQ(sys.output, "Valid\nInvalid\n");
    if (seekable) {
      EXPECT_STREQ(failure.operation, "seek");
      EXPECT_EQ(failure.error, EIO);
    } else {
      EXPECT_FALSE(failure);
    }
  }
}

TEST(BatchDriver, WritesInBlocksNotPerVerdict) {
  std::string input = "1000\n";
  for (int line = 0; line < 1000; ++line) input += (line % 3 == 0 ? V : I) + "\n";
  const DriverRun whole = runDriver(input, 1 << 16, 1 << 16, cardcheck::bestImplementation());
  EXPECT_EQ(whole.writes, 1);
  // Input that ends early: the missing verdicts are written in bulk too.
  const DriverRun early = runDriver("1000\n", 1 << 16, 1 << 12, cardcheck::bestImplementation());
  EXPECT_EQ(early.output.size(), 8000U);
  EXPECT_LE(early.writes, 2);
}

}  // namespace
