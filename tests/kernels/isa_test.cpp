// Each implementation's algorithms against the reference model and the
// exact table path: a block of lines with an LF end and one with a CR LF
// end (every byte at every offset, random blocks, every verdict mask, lines
// with non-digits), runs of blocks and groups of lines of any shape as the
// scanning loop takes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "implementations.hpp"
#include "kernel_parts.hpp"
#include "kernels/scan.hpp"
#include "random_lines.hpp"
#include "reference.hpp"

namespace {

using cardcheck::Implementation;
using cardcheck::layout::LineEnd;
using testing_support::KernelParts;

constexpr std::size_t kGroupLines = cardcheck::isa::kGroupLines;

// One implementation's block of one line end.
struct BlockCase {
  KernelParts implementation;
  LineEnd end;

  bool crlf() const { return end == LineEnd::kCrLf; }
  std::string lineEnd() const { return crlf() ? "\r\n" : "\n"; }
  static std::size_t lines() { return kGroupLines; }

  int check(const std::string& block) const {
    // A copy of exactly the block's size, so that a read past it is caught
    // by the sanitizers.
    std::vector<unsigned char> bytes(block.begin(), block.end());
    return implementation.block(end)(bytes.data());
  }
  int expected(const std::string& block) const { return reference::block(block, lines(), crlf()); }
  std::string randomBlock(std::mt19937& random) const {
    std::string block;
    for (std::size_t line = 0; line < lines(); ++line) {
      block += testing_support::randomCard(random) + lineEnd();
    }
    return block;
  }

  friend void PrintTo(const BlockCase& each, std::ostream* out) { *out << name(each); }
  static std::string name(const BlockCase& each) {
    return std::string(each.implementation.name) + (each.crlf() ? "_crlf" : "_lf");
  }
};

std::vector<BlockCase> blockCases() {
  std::vector<BlockCase> cases;
  for (const auto& implementation : testing_support::kernelParts()) {
    for (LineEnd end : cardcheck::layout::kLineEnds) cases.push_back({implementation, end});
  }
  return cases;
}

class IsaBlock : public ::testing::TestWithParam<BlockCase> {};

TEST_P(IsaBlock, EveryByteAtEveryOffset) {
  const BlockCase& each = GetParam();
  CARDCHECK_SKIP_UNLESS_SUPPORTED(each.implementation);
  std::mt19937 random(7);
  const std::string valid = each.randomBlock(random);
  for (std::size_t offset = 0; offset < valid.size(); ++offset) {
    for (int byte = 0; byte < 256; ++byte) {
      std::string block = valid;
      block[offset] = static_cast<char>(byte);
      ASSERT_EQ(each.check(block), each.expected(block))
          << "byte " << byte << " at offset " << offset;
    }
  }
}

TEST_P(IsaBlock, Random) {
  const BlockCase& each = GetParam();
  CARDCHECK_SKIP_UNLESS_SUPPORTED(each.implementation);
  std::mt19937 random(11);
  // Mostly digits, with the characters that break the shape now and then.
  const std::string alphabet = "0123456789012345678901234567890123456789 -\n\r\xE9\x80\x7F/:";
  for (int round = 0; round < 50000; ++round) {
    std::string block = each.randomBlock(random);
    const auto changes = random() % 3;
    for (unsigned change = 0; change < changes; ++change) {
      block[random() % block.size()] = alphabet[random() % alphabet.size()];
    }
    ASSERT_EQ(each.check(block), each.expected(block)) << "block " << testing::PrintToString(block);
  }
}

TEST_P(IsaBlock, EveryVerdictMask) {
  const BlockCase& each = GetParam();
  CARDCHECK_SKIP_UNLESS_SUPPORTED(each.implementation);
  for (unsigned mask = 0; mask < (1U << each.lines()); ++mask) {
    std::string block;
    for (std::size_t line = 0; line < each.lines(); ++line) {
      block += ((mask >> line & 1U) != 0 ? "4111 1111 1111 1111" : "4111 1111 1111 1112") +
               each.lineEnd();
    }
    ASSERT_EQ(each.check(block), static_cast<int>(mask));
  }
}

// Random sets of lines holding non-digits at digit places, among lines of
// digits that pass or fail: every line gets the table path's verdict,
// whatever its bytes add up to.
TEST_P(IsaBlock, LinesWithNonDigits) {
  const BlockCase& each = GetParam();
  CARDCHECK_SKIP_UNLESS_SUPPORTED(each.implementation);
  std::mt19937 random(17);
  // Bytes next to the digits, a CR (which ends an LF line early at offset
  // 18), the extremes of signed and unsigned codes, and a minus sign.
  const std::string nonDigits = std::string("/:\r \x80\xFF\x7F-", 8) + '\0';
  for (int set = 0; set < 20000; ++set) {
    const auto others = static_cast<unsigned>(random()) & ((1U << kGroupLines) - 1);
    std::string block = each.randomBlock(random);
    const std::size_t length = block.size() / each.lines();
    for (std::size_t line = 0; line < each.lines(); ++line) {
      if ((others >> line & 1U) == 0) continue;
      for (auto bytes = 1 + random() % 3; bytes != 0; --bytes) {
        std::size_t offset = random() % cardcheck::kReadWidth;
        if (!cardcheck::layout::isDigitPlace(offset)) --offset;
        block[line * length + offset] = nonDigits[random() % nonDigits.size()];
      }
    }
    ASSERT_NE(each.expected(block), -1);
    ASSERT_EQ(each.check(block), each.expected(block)) << "block " << testing::PrintToString(block);
  }
}

std::string blockCaseName(const ::testing::TestParamInfo<BlockCase>& each) {
  return BlockCase::name(each.param);
}

INSTANTIATE_TEST_SUITE_P(All, IsaBlock, ::testing::ValuesIn(blockCases()), blockCaseName);

class Isa : public ::testing::TestWithParam<Implementation> {};

// A run of blocks as the loop decides it, against the model: every block
// before the first whose line ends are out of place gets the model's
// verdicts.
testing::AssertionResult runAgreesWithModel(const KernelParts& implementation, LineEnd end,
                                            const std::string& run) {
  constexpr std::size_t kMostBlocks = 32;
  const bool crlf = end == LineEnd::kCrLf;
  const std::size_t lines = kGroupLines;
  const std::size_t blockBytes = lines * cardcheck::layout::lineLength(end);
  const std::size_t blocks = run.size() / blockBytes;
  std::vector<int> expected;
  while (expected.size() < blocks) {
    const int mask =
        reference::block(run.substr(expected.size() * blockBytes, blockBytes), lines, crlf);
    if (mask < 0) break;
    expected.push_back(mask);
  }
  // A copy of exactly the run's size, so that a read past it is caught.
  const std::vector<unsigned char> bytes(run.begin(), run.end());
  unsigned masks[kMostBlocks];
  const std::size_t decided = implementation.blockRun(end)(
      bytes.data(), bytes.data() + bytes.size(), std::min(blocks, kMostBlocks), masks);
  if (decided != expected.size()) {
    return testing::AssertionFailure() << decided << " blocks decided, " << expected.size()
                                       << " expected, run " << testing::PrintToString(run);
  }
  for (std::size_t block = 0; block < decided; ++block) {
    if (static_cast<int>(masks[block]) != expected[block]) {
      return testing::AssertionFailure()
             << "block " << block << " has mask " << masks[block] << ", expected "
             << expected[block] << ", run " << testing::PrintToString(run);
    }
  }
  return testing::AssertionSuccess();
}

std::string runOfCards(std::mt19937& random, std::size_t lines, LineEnd end) {
  std::string run;
  for (std::size_t line = 0; line < lines; ++line) {
    run += testing_support::randomCard(random) + (end == LineEnd::kCrLf ? "\r\n" : "\n");
  }
  return run;
}

// Runs of 1 to 32 blocks with non-digits, misplaced ends or both anywhere.
TEST_P(Isa, BlockRunsStopAtTheFirstMisplacedEnd) {
  const KernelParts& implementation = testing_support::partsOf(GetParam());
  CARDCHECK_SKIP_UNLESS_SUPPORTED(implementation);
  std::mt19937 random(19);
  const std::string alphabet = "0123456789 -\n\r\xE9\x80\x7F/:";
  for (const LineEnd end : cardcheck::layout::kLineEnds) {
    for (int round = 0; round < 3000; ++round) {
      std::string run = runOfCards(random, (1 + random() % 16) * kGroupLines, end);
      for (auto changes = random() % 4; changes != 0; --changes) {
        run[random() % run.size()] = alphabet[random() % alphabet.size()];
      }
      ASSERT_TRUE(runAgreesWithModel(implementation, end, run));
    }
  }
}

// Every verdict mask of a block as a run takes it.
TEST_P(Isa, EveryVerdictMaskOfABlockRun) {
  const KernelParts& implementation = testing_support::partsOf(GetParam());
  CARDCHECK_SKIP_UNLESS_SUPPORTED(implementation);
  const std::size_t lines = kGroupLines;
  for (const LineEnd end : cardcheck::layout::kLineEnds) {
    const std::string lineEnd = end == LineEnd::kCrLf ? "\r\n" : "\n";
    for (unsigned mask = 0; mask < (1U << lines); ++mask) {
      std::string run;
      for (std::size_t line = 0; line < lines; ++line) {
        run += ((mask >> line & 1U) != 0 ? "4111 1111 1111 1111" : "4111 1111 1111 1112") + lineEnd;
      }
      ASSERT_TRUE(runAgreesWithModel(implementation, end, run)) << "mask " << mask;
    }
  }
}

// Every byte value at every offset of a run of two blocks: the first, the
// second and the step from one to the other.
TEST_P(Isa, EveryByteAtEveryOffsetOfABlockRun) {
  const KernelParts& implementation = testing_support::partsOf(GetParam());
  CARDCHECK_SKIP_UNLESS_SUPPORTED(implementation);
  std::mt19937 random(29);
  for (const LineEnd end : cardcheck::layout::kLineEnds) {
    const std::string valid = runOfCards(random, 2 * kGroupLines, end);
    for (std::size_t offset = 0; offset < valid.size(); ++offset) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string run = valid;
        run[offset] = static_cast<char>(byte);
        ASSERT_TRUE(runAgreesWithModel(implementation, end, run))
            << "byte " << byte << " at offset " << offset;
      }
    }
  }
}

// Groups of lines of any shape, as the loop takes them: every line gets the
// verdict of the length and CR rule and the table path. Lines of 0 to 40 characters, some of any
// bytes, some ending in a CR, and the buffer ending kGroupLineReads bytes
// after the last line's start, so that a read past that is caught.
TEST_P(Isa, GroupsOfAnyShapeAgreeWithTheRules) {
  const KernelParts& implementation = testing_support::partsOf(GetParam());
  CARDCHECK_SKIP_UNLESS_SUPPORTED(implementation);
  std::mt19937 random(23);
  const std::string alphabet = "01234567890123456789 -\r\xE9\x80/";
  for (int round = 0; round < 20000; ++round) {
    std::vector<unsigned char> buffer(random() % 8, 'x');
    const auto firstStart = static_cast<std::uint32_t>(buffer.size());
    std::vector<std::uint32_t> lfs;
    std::vector<std::uint32_t> starts;
    for (std::size_t line = 0; line < kGroupLines; ++line) {
      starts.push_back(static_cast<std::uint32_t>(buffer.size()));
      const std::size_t length = random() % 3 == 0 ? random() % 41 : 19 + random() % 3;
      const bool anyBytes = random() % 5 == 0;
      for (std::size_t i = 0; i < length; ++i) {
        unsigned char byte = anyBytes ? static_cast<unsigned char>(random())
                                      : static_cast<unsigned char>(alphabet[random() % 20]);
        if (byte == '\n') byte = '0';
        buffer.push_back(byte);
      }
      if (length != 0 && random() % 6 == 0) buffer.back() = '\r';
      lfs.push_back(static_cast<std::uint32_t>(buffer.size()));
      buffer.push_back('\n');
    }
    // What a group may read from the last start, and no more.
    const std::size_t readable = starts.back() + cardcheck::isa::kGroupLineReads;
    if (buffer.size() < readable) buffer.resize(readable, '\n');
    unsigned expected = 0;
    for (std::size_t line = 0; line < kGroupLines; ++line) {
      const unsigned char* text = buffer.data() + starts[line];
      expected |= static_cast<unsigned>(cardcheck::longEnough(text, lfs[line] - starts[line]) &&
                                        cardcheck::cardPasses(text))
                  << line;
    }
    ASSERT_EQ(implementation.group(buffer.data(), firstStart, lfs.data()), expected)
        << "round " << round;
  }
}

CARDCHECK_FOR_EACH_IMPLEMENTATION(Isa);

}  // namespace
