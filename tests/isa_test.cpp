// Each implementation's two operations against the reference model and the
// exact table path: a block of uniform lines (every byte at every offset,
// random blocks, every verdict mask) and lines of any shape anywhere in
// memory, with random care masks.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "implementations.hpp"
#include "random_lines.hpp"
#include "reference.hpp"
#include "scan.hpp"

namespace {

using cardcheck::Implementation;

std::string randomUniformBlock(std::mt19937& random, std::size_t lines) {
  std::string block;
  for (std::size_t line = 0; line < lines; ++line)
    block += testing_support::randomCard(random) + '\n';
  return block;
}

int checkBlock(const Implementation& implementation, const std::string& block) {
  // A copy of exactly the block's size, so that a read past it is caught
  // by the sanitizers.
  std::vector<unsigned char> bytes(block.begin(), block.end());
  return implementation.uniformBlock(bytes.data());
}

class Isa : public ::testing::TestWithParam<Implementation> {};

TEST_P(Isa, UniformBlockEveryByteAtEveryOffset) {
  const Implementation& implementation = GetParam();
  CARDCHECK_SKIP_UNLESS_SUPPORTED(implementation);
  std::mt19937 random(7);
  const std::string valid = randomUniformBlock(random, implementation.blockLines);
  for (std::size_t offset = 0; offset < valid.size(); ++offset) {
    for (int byte = 0; byte < 256; ++byte) {
      std::string block = valid;
      block[offset] = static_cast<char>(byte);
      ASSERT_EQ(checkBlock(implementation, block),
                reference::uniformBlock(block, implementation.blockLines))
          << "byte " << byte << " at offset " << offset;
    }
  }
}

TEST_P(Isa, UniformBlockRandom) {
  const Implementation& implementation = GetParam();
  CARDCHECK_SKIP_UNLESS_SUPPORTED(implementation);
  std::mt19937 random(11);
  // Mostly digits, with the characters that break the shape now and then.
  const std::string alphabet = "0123456789012345678901234567890123456789 -\n\r\xE9\x80\x7F/:";
  for (int round = 0; round < 50000; ++round) {
    std::string block = randomUniformBlock(random, implementation.blockLines);
    const auto changes = random() % 3;
    for (unsigned change = 0; change < changes; ++change) {
      block[random() % block.size()] = alphabet[random() % alphabet.size()];
    }
    ASSERT_EQ(checkBlock(implementation, block),
              reference::uniformBlock(block, implementation.blockLines))
        << "block " << testing::PrintToString(block);
  }
}

TEST_P(Isa, UniformBlockEveryVerdictMask) {
  const Implementation& implementation = GetParam();
  CARDCHECK_SKIP_UNLESS_SUPPORTED(implementation);
  for (unsigned mask = 0; mask < (1U << implementation.blockLines); ++mask) {
    std::string block;
    for (std::size_t line = 0; line < implementation.blockLines; ++line) {
      block += (mask >> line & 1U) != 0 ? "4111 1111 1111 1111\n" : "4111 1111 1111 1112\n";
    }
    ASSERT_EQ(checkBlock(implementation, block), static_cast<int>(mask));
  }
}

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
