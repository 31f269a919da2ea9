// Each implementation's operations against the reference model and the
// exact table path: a block of lines with an LF end and one with a CR LF
// end, as the block check and as the exact block take them (every byte at
// every offset, random blocks, every verdict mask, every set of lines with
// non-digits) and lines of any shape anywhere in memory, with random care
// masks.
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "implementations.hpp"
#include "random_lines.hpp"
#include "reference.hpp"
#include "scan.hpp"

namespace {

using cardcheck::Implementation;
using cardcheck::layout::LineEnd;

// One implementation's block of one line end, as the block check takes it
// or as its exact block does.
struct BlockCase {
  Implementation implementation;
  LineEnd end;
  bool exact;

  bool crlf() const { return end == LineEnd::kCrLf; }
  std::string lineEnd() const { return crlf() ? "\r\n" : "\n"; }
  std::size_t lines() const { return implementation.blockLines; }

  int check(const std::string& block) const {
    // A copy of exactly the block's size, so that a read past it is caught
    // by the sanitizers.
    std::vector<unsigned char> bytes(block.begin(), block.end());
    return (exact ? implementation.exactBlock(end) : implementation.block(end))(bytes.data());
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
    return std::string(each.implementation.name) + (each.crlf() ? "_crlf" : "_lf") +
           (each.exact ? "_exact" : "");
  }
};

std::vector<BlockCase> blockCases() {
  std::vector<BlockCase> cases;
  for (const auto& implementation : cardcheck::kImplementations) {
    for (LineEnd end : cardcheck::layout::kLineEnds) {
      cases.push_back({implementation, end, false});
      cases.push_back({implementation, end, true});
    }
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

// Every set of lines holding non-digits at digit places, among lines of
// digits that pass or fail: the lines of digits keep the block's verdicts
// and the others get the table path's, whatever their bytes add up to.
TEST_P(IsaBlock, EverySetOfLinesWithNonDigits) {
  const BlockCase& each = GetParam();
  CARDCHECK_SKIP_UNLESS_SUPPORTED(each.implementation);
  std::mt19937 random(17);
  // Bytes next to the digits, a CR (which ends an LF line early at offset
  // 18), the extremes of signed and unsigned codes, and a minus sign.
  const std::string nonDigits = std::string("/:\r \x80\xFF\x7F-", 8) + '\0';
  for (unsigned others = 0; others < (1U << each.lines()); ++others) {
    for (int round = 0; round < 40; ++round) {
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
      ASSERT_EQ(each.check(block), each.expected(block))
          << "block " << testing::PrintToString(block);
    }
  }
}

std::string blockCaseName(const ::testing::TestParamInfo<BlockCase>& each) {
  return BlockCase::name(each.param);
}

INSTANTIATE_TEST_SUITE_P(All, IsaBlock, ::testing::ValuesIn(blockCases()), blockCaseName);

class Isa : public ::testing::TestWithParam<Implementation> {};

// Lines of 20 bytes of any kind at random gaps in one buffer that ends with
// the last of them, so that a read past it is caught; the lines of a random
// care mask must get the table path's verdicts.
TEST_P(Isa, AnyShapeLinesAgreeWithTablePath) {
  const Implementation& implementation = GetParam();
  CARDCHECK_SKIP_UNLESS_SUPPORTED(implementation);
  std::mt19937 random(13);
  const std::string alphabet = "01234567890123456789 -\n\r\xE9\x80/";
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::uint32_t> starts;
    std::vector<unsigned char> buffer;
    for (std::size_t line = 0; line < implementation.blockLines; ++line) {
      buffer.resize(buffer.size() + random() % 30);
      starts.push_back(static_cast<std::uint32_t>(buffer.size()));
      const bool anyBytes = random() % 4 == 0;
      for (int i = 0; i < 20; ++i) {
        buffer.push_back(anyBytes ? static_cast<unsigned char>(random())
                                  : static_cast<unsigned char>(alphabet[random() % 20]));
      }
      if (random() % 8 == 0) {
        buffer[starts.back() + random() % 19] =
            static_cast<unsigned char>(alphabet[random() % alphabet.size()]);
      }
    }
    const unsigned care = static_cast<unsigned>(random()) & ((1U << implementation.blockLines) - 1);
    unsigned expected = 0;
    for (std::size_t line = 0; line < implementation.blockLines; ++line) {
      expected |= static_cast<unsigned>(cardcheck::cardPasses(buffer.data() + starts[line]))
                  << line;
    }
    ASSERT_EQ(implementation.anyShapeLines(buffer.data(), starts.data(), care) & care,
              expected & care)
        << "round " << round << ", care " << care;
  }
}

CARDCHECK_FOR_EACH_IMPLEMENTATION(Isa);

}  // namespace
