// The checksum: the worked cases, every byte at every position against the
// reference model, and every block kernel against the exact table path.
#include "checksum.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "reference.hpp"

namespace {

using cardcheck::CardTotals;

struct WorkedCase {
  const char* note;
  std::string line;
  CardTotals totals;
  bool passes;
};

TEST(Checksum, WorkedCases) {
  const std::vector<WorkedCase> cases = {
      {"all zeros", "0000 0000 0000 0000", {0, 0}, true},
      {"4 then ones", "4111 1111 1111 1111", {22, 8}, true},
      {"last digit 2", "4111 1111 1111 1112", {22, 9}, false},
      {"hyphens", "4111-1111-1111-1111", {22, 8}, true},
      {"letters as separators", "4111a1111b1111c1111", {22, 8}, true},
      {"characters after 18", "4111 1111 1111 1111 9999", {22, 8}, true},
      {"all nines", "9999 9999 9999 9999", {72, 72}, false},
      {"letter a doubled: 98 -> 9+8", "a111 1111 1111 1111", {31, 8}, false},
      {"letter a, last digit 2", "a111 1111 1111 1112", {31, 9}, true},
      {"blank doubled: -32 -> -3+3+2", " 000 0000 0000 0000", {2, 0}, false},
      {"blank plain: 32-48", "0 00 0000 0000 0000", {0, -16}, false},
      {"byte E9 doubled: -142",
       "\xE9"
       "000 0000 0000 0000",
       {4, 0},
       false},
      {"negative total -20 passes", "0 0  0202 0202 0202", {0, -20}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    const CardTotals totals = cardcheck::evaluateCard(c.line);
    EXPECT_EQ(totals.sumDig, c.totals.sumDig);
    EXPECT_EQ(totals.sumUd, c.totals.sumUd);
    EXPECT_EQ(cardcheck::passes(totals), c.passes);
    const auto* bytes = reinterpret_cast<const unsigned char*>(c.line.data());
    EXPECT_EQ(cardcheck::tableTotal(bytes), c.totals.sumDig + c.totals.sumUd);
    EXPECT_EQ(cardcheck::linePasses(bytes, c.line.size()), c.passes);
  }
}

TEST(Checksum, ItoaIsPlainDecimalText) {
  EXPECT_EQ(cardcheck::itoa(0), "0");
  EXPECT_EQ(cardcheck::itoa(18), "18");
  EXPECT_EQ(cardcheck::itoa(-32), "-32");
  EXPECT_EQ(cardcheck::itoa(-352), "-352");
  EXPECT_EQ(cardcheck::itoa(2147483647), "2147483647");
  EXPECT_EQ(cardcheck::itoa(-2147483647 - 1), "-2147483648");
  static_assert(cardcheck::decimalText(-10).view() == "-10");
}

TEST(Checksum, ShortLinesNeverPass) {
  const std::string zeros = "0000 0000 0000 000";  // 18 characters
  for (std::size_t length = 0; length <= zeros.size(); ++length) {
    EXPECT_FALSE(
        cardcheck::linePasses(reinterpret_cast<const unsigned char*>(zeros.data()), length));
  }
}

// Every byte value at every position, the separators included, against the
// reference model.
TEST(Checksum, EveryByteAtEveryPosition) {
  for (std::size_t position = 0; position < cardcheck::kCardLength; ++position) {
    for (int byte = 0; byte < 256; ++byte) {
      std::string line = "0000 0000 0000 0000";
      line[position] = static_cast<char>(byte);
      const reference::Totals expected = reference::cardTotals(line);
      const CardTotals totals = cardcheck::evaluateCard(line);
      ASSERT_EQ(totals.sumDig, expected.sumDig) << "byte " << byte << " at " << position;
      ASSERT_EQ(totals.sumUd, expected.sumUd) << "byte " << byte << " at " << position;
      ASSERT_EQ(cardcheck::tableTotal(reinterpret_cast<const unsigned char*>(line.data())),
                expected.sumDig + expected.sumUd);
    }
  }
}

TEST(Checksum, RandomLinesAgreeWithReference) {
  std::mt19937 random(20261222);
  for (int round = 0; round < 20000; ++round) {
    std::string line(cardcheck::kCardLength, '\0');
    for (char& character : line) character = static_cast<char>(random());
    const reference::Totals expected = reference::cardTotals(line);
    ASSERT_EQ(cardcheck::evaluateCard(line), (CardTotals{expected.sumDig, expected.sumUd}));
    ASSERT_EQ(cardcheck::linePasses(reinterpret_cast<const unsigned char*>(line.data()), 19),
              reference::cardValid(line));
  }
}

// ---------------------------------------------------------------------------
// Kernels.

std::string randomUniformBlock(std::mt19937& random, std::size_t lines) {
  std::string block;
  for (std::size_t line = 0; line < lines; ++line) {
    for (std::size_t offset = 0; offset < 19; ++offset) {
      block += offset % 5 == 4 ? ' ' : static_cast<char>('0' + random() % 10);
    }
    block += '\n';
  }
  return block;
}

int runKernel(const cardcheck::BlockKernel& kernel, const std::string& block) {
  // A copy of exactly the block's size, so that a read past it is caught
  // by the sanitizers.
  std::vector<unsigned char> bytes(block.begin(), block.end());
  return kernel.check(bytes.data());
}

class Kernel : public ::testing::TestWithParam<cardcheck::BlockKernel> {};

TEST_P(Kernel, EveryByteAtEveryOffsetOfEveryLine) {
  const auto& kernel = GetParam();
  std::mt19937 random(7);
  const std::string valid = randomUniformBlock(random, kernel.lines);
  for (std::size_t offset = 0; offset < valid.size(); ++offset) {
    for (int byte = 0; byte < 256; ++byte) {
      std::string block = valid;
      block[offset] = static_cast<char>(byte);
      ASSERT_EQ(runKernel(kernel, block), reference::uniformBlock(block, kernel.lines))
          << kernel.name << ": byte " << byte << " at offset " << offset;
    }
  }
}

TEST_P(Kernel, RandomBlocks) {
  const auto& kernel = GetParam();
  std::mt19937 random(11);
  // Mostly digits, with the characters that break the shape now and then.
  const std::string alphabet = "0123456789012345678901234567890123456789 -\n\r\xE9\x80\x7F/:";
  for (int round = 0; round < 50000; ++round) {
    std::string block = randomUniformBlock(random, kernel.lines);
    const unsigned changes = random() % 3;
    for (unsigned change = 0; change < changes; ++change) {
      block[random() % block.size()] = alphabet[random() % alphabet.size()];
    }
    ASSERT_EQ(runKernel(kernel, block), reference::uniformBlock(block, kernel.lines))
        << kernel.name << ": block " << testing::PrintToString(block);
  }
}

TEST_P(Kernel, EveryVerdictMask) {
  // Lines chosen to pass or fail so that every mask comes up.
  const auto& kernel = GetParam();
  for (unsigned mask = 0; mask < (1U << kernel.lines); ++mask) {
    std::string block;
    for (std::size_t line = 0; line < kernel.lines; ++line) {
      block += (mask >> line & 1U) != 0 ? "4111 1111 1111 1111\n" : "4111 1111 1111 1112\n";
    }
    ASSERT_EQ(runKernel(kernel, block), static_cast<int>(mask)) << kernel.name;
  }
}

// The multi-line evaluation: lines of any bytes, each at its own place.
TEST_P(Kernel, CardsAnywhereAgreeWithTablePath) {
  const auto& kernel = GetParam();
  std::mt19937 random(13);
  const std::string alphabet = "01234567890123456789 -\n\r\xE9\x80/";
  for (int round = 0; round < 20000; ++round) {
    // Lines of 20 bytes at random gaps in one buffer that ends with the
    // last of them, so that a read past it is caught.
    std::vector<std::uint32_t> starts;
    std::vector<unsigned char> buffer;
    unsigned expected = 0;
    for (std::size_t line = 0; line < kernel.lines; ++line) {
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
    for (std::size_t line = 0; line < kernel.lines; ++line) {
      expected |= static_cast<unsigned>(cardcheck::cardPasses(buffer.data() + starts[line]))
                  << line;
    }
    ASSERT_EQ(kernel.cards(buffer.data(), starts.data(), 0xFF), expected)
        << kernel.name << " round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Supported, Kernel, ::testing::ValuesIn(cardcheck::supportedKernels()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
